// The application log: append-mode writes of whole lines and the rotation into old copies.
#include "core/fd_io.h"
#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/private_files.h"
#include "core/process.h"

namespace sorvik {
namespace {

constexpr const char* LOG_NAME = "crash.log";


}  // namespace

void rotate_log(const std::filesystem::path& log_path) {
  struct stat st {};
  if (::stat(log_path.c_str(), &st) != 0) return;  // fs-gate: own the log in the data folder
  if (static_cast<std::uintmax_t>(st.st_size) < LOG_ROTATE_BYTES) return;

  std::filesystem::path folder = log_path.parent_path();
  if (folder.empty()) folder = ".";
  std::string base = log_path.filename().string();
  if (base.empty()) base = LOG_NAME;
  auto copy = [&](int n) { return folder / fmt::format("{}.{}", base, n); };

  // Each step runs even when the one before failed; a gap closes at a later rotation.
  ::unlink(copy(3).c_str());  // fs-gate: own the log's copies
  ::rename(copy(2).c_str(), copy(3).c_str());  // fs-gate: own the log's copies
  ::rename(copy(1).c_str(), copy(2).c_str());  // fs-gate: own the log's copies
  ::rename(log_path.c_str(), copy(1).c_str());  // fs-gate: own the log's copies
}

void append_log(const std::filesystem::path& folder, std::string_view tag, std::string_view message) {
  try {
    private_files::create_private_folders(folder);
    const std::filesystem::path path = folder / LOG_NAME;
    const std::string line = fmt::format("[{}] {} {}\n", std::max<std::int64_t>(0, now_unix()), tag, message);
    rotate_log(path);
    const int fd = private_files::open_private(path.c_str(), O_WRONLY | O_APPEND | O_CREAT);
    if (fd < 0) return;
    write_all(fd, line);
    ::close(fd);
  } catch (...) {
    // Logging never disturbs the caller (an allocation failure included).
  }
}

void diag_line(std::string_view line) noexcept {
  try {
    std::string out(line);
    out.push_back('\n');
    (void)write_all(STDERR_FILENO, out);
  } catch (...) {
  }
}

void append_app_log(std::string_view tag, std::string_view message) {
  const auto folder = APP_DATA_DIR.get();
  if (!folder) return;
  append_log(*folder, tag, message);
}

}  // namespace sorvik
