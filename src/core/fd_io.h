// Writing a whole buffer to a file descriptor or a socket: the one loop over short writes and
// interruptions. Async-signal-safe (the panic report uses write_all from a signal handler).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace sorvik {

// Writes all of data, repeating after an interruption and for what a short write left; false
// when a write failed or wrote nothing (errno tells why).
inline bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// write_all for a socket: send() with MSG_NOSIGNAL, so a peer that went away gives false rather
// than SIGPIPE.
inline bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace sorvik
