// The data folder's lock file, taken with flock: released by the system when the process ends,
// however it ends, so a crash never leaves a stale lock behind. (A process whose last thread is
// stuck in a file system that does not answer has not ended yet: it lets go explicitly before
// it exits.)
#include "platform/single_instance/data_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/private_files.h"

namespace sorvik::single_instance {

namespace {

// True when the process has ended but not all of its threads have: the main thread is a
// zombie, and a thread is stuck in a file call that does not return.
bool is_ending(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));  // fs-gate: system /proc: the holder's state
  std::string line;
  if (!std::getline(in, line)) return false;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state == 'Z' || state == 'X';
}

AppError held_elsewhere_error(const std::filesystem::path& data_dir) {
  const std::string folder = private_files::shown_path(data_dir).string();
  const auto holder = lock_holder(data_dir / DATA_LOCK_FILE);
  if (!holder) {
    return AppError::msg3(
        fmt::format(
            "Sorvik이 이미 데이터 폴더 {}에서 실행 중이며 이번 실행에 응답하지 않았습니다. 이번 실행은 끝납니다.",
            folder),
        fmt::format("Sorvik is already running with the data folder {} and did not answer this start; this start ends.",
                    folder),
        fmt::format(
            "Sorvik はデータフォルダー {} ですでに実行中で、この起動に応答しませんでした。この起動は終了します。",
            folder));
  }
  const pid_t pid = *holder;
  if (is_ending(pid)) {
    return AppError::msg3(
        fmt::format(
            "이전 Sorvik(프로세스 {0})이 데이터 폴더 {1}을(를) 쥔 채 끝나는 중입니다. 응답하지 않는 폴더(예: 네트워크 "
            "폴더)를 기다리고 있으며, 그 폴더가 응답하거나 마운트가 해제되면 끝납니다. 그 뒤에 Sorvik을 다시 "
            "시작하세요.",
            pid, folder),
        fmt::format(
            "An earlier Sorvik (process {0}) is still ending and holds the data folder {1}: it waits for a folder "
            "that does not answer (a network folder, for example) and ends once that folder answers or is "
            "unmounted. Start Sorvik again then.",
            pid, folder),
        fmt::format(
            "以前の Sorvik (プロセス {0}) がデータフォルダー {1} を保持したまま終了処理中です。応答しないフォルダー "
            "(ネットワークフォルダーなど) を待っており、そのフォルダーが応答するかマウント解除されると終了します。"
            "その後で Sorvik をもう一度起動してください。",
            pid, folder));
  }
  return AppError::msg3(
      fmt::format(
          "Sorvik(프로세스 {0})이 이미 데이터 폴더 {1}에서 실행 중이며 이번 실행에 응답하지 않았습니다. 그 프로세스가 "
          "더 이상 반응하지 않으면 끝낸 뒤(kill {0}) Sorvik을 다시 시작하세요.",
          pid, folder),
      fmt::format(
          "Sorvik (process {0}) is already running with the data folder {1} and did not answer this start. If it "
          "no longer responds, end it (kill {0}) and start Sorvik again.",
          pid, folder),
      fmt::format(
          "Sorvik (プロセス {0}) はデータフォルダー {1} ですでに実行中で、この起動に応答しませんでした。応答しなく"
          "なっている場合は終了させて (kill {0}) から Sorvik をもう一度起動してください。",
          pid, folder));
}

bool try_lock(int fd) {
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace

std::string held_elsewhere_text(const std::filesystem::path& data_dir) { return held_elsewhere_error(data_dir).text(); }

DataFolderLock& DataFolderLock::operator=(DataFolderLock&& other) noexcept {
  if (this == &other) return *this;
  if (fd_ >= 0) ::close(fd_);
  fd_ = other.fd_;
  other.fd_ = -1;
  return *this;
}

DataFolderLock::~DataFolderLock() { release(); }

void DataFolderLock::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<DataFolderLock> lock_data_folder(const std::filesystem::path& data_dir, std::chrono::milliseconds wait) {
  const auto path = data_dir / DATA_LOCK_FILE;
  const int fd = private_files::open_private(path.c_str(), O_RDWR | O_CREAT);
  if (fd < 0) return fail(AppError::io_errno(-fd));
  DataFolderLock lock(fd);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (try_lock(fd)) return lock;
    if (errno != EWOULDBLOCK) return fail(AppError::io_errno(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(AppError::msg(held_elsewhere_text(data_dir)).with_code(kErrDataFolderHeld));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::optional<pid_t> lock_holder(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;  // fs-gate: own the lock file in the data folder
  // "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF"; waiters are listed with "->".
  const std::string id = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
  std::ifstream in("/proc/locks");  // fs-gate: system /proc/locks
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string number, kind, advisory, mode, device;
    long pid = 0;
    if (!(fields >> number >> kind) || kind == "->" || kind != "FLOCK") continue;
    if (!(fields >> advisory >> mode >> pid >> device)) continue;
    if (device == id && pid > 0) return static_cast<pid_t>(pid);
  }
  return std::nullopt;
}

}  // namespace sorvik::single_instance
