// The data folder's lock file, taken with flock: released by the system when the process ends,
// however it ends, so a crash never leaves a stale lock behind.
#include "platform/single_instance/data_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/private_files.h"

namespace sorvik::single_instance {

DataFolderLock& DataFolderLock::operator=(DataFolderLock&& other) noexcept {
  if (this == &other) return *this;
  if (fd_ >= 0) ::close(fd_);
  fd_ = other.fd_;
  other.fd_ = -1;
  return *this;
}

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<DataFolderLock> lock_data_folder(const std::filesystem::path& data_dir) {
  const auto path = data_dir / DATA_LOCK_FILE;
  const int fd = private_files::open_private(path.c_str(), O_RDWR | O_CREAT);
  if (fd < 0) return fail(AppError::io_errno(-fd));
  DataFolderLock lock(fd);
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return lock;
  if (errno == EWOULDBLOCK) {
    const std::string folder = private_files::shown_path(data_dir).string();
    return fail(AppError::msg3(
        fmt::format("Sorvik이 이미 데이터 폴더 {}에서 실행 중이며 이번 실행에 응답하지 않았습니다. 이번 실행은 끝납니다.", folder),
        fmt::format("Sorvik is already running with the data folder {} and did not answer this start; this start ends.", folder),
        fmt::format("Sorvik はデータフォルダー {} ですでに実行中で、この起動に応答しませんでした。この起動は終了します。", folder)));
  }
  return fail(AppError::io_errno(errno));
}

}  // namespace sorvik::single_instance
