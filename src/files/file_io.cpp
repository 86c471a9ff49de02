// open, read and stat of whole files.
#include "files/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace sorvik::files {

// Checks the type on the open descriptor rather than on the path, so the file that was checked is
// the file that gets read. read_whole_file builds on that open and owns the descriptor until it
// returns; the two directory tests open nothing and differ only in following a final link.
int open_regular_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -errno;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return -err;
  }
  return fd;
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = open_regular_file(path);
  if (fd < 0) return fail(AppError::io_errno(-fd));
  std::string data;
  struct stat st{};
  // The size only sets the reservation: the loop reads until read gives 0, so a file that grows
  // meanwhile is still read on.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(AppError::io_errno(err));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

bool is_directory(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_real_directory(const std::filesystem::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace sorvik::files
