// The file calls themselves and their frames.
#include "platform/bounded_io/file_calls.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/fd_io.h"

namespace sorvik::bounded_io {

namespace {

// A path is at most PATH_MAX bytes; a frame holds two of them and a little more.
constexpr std::uint32_t kMaxFrame = 3 * PATH_MAX;

int check_readable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return errno;
    ::closedir(d);
    return 0;
  }
  // O_NONBLOCK: a FIFO named like a file does not hold the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

Reply first_entry(const std::string& path) {
  Reply r;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) {
    r.err = errno;
    return r;
  }
  r.empty = true;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      r.empty = false;
      break;
    }
  }
  ::closedir(d);
  return r;
}

bool take_u32(std::string_view& in, std::uint32_t& v) {
  if (in.size() < 4) return false;
  v = get_u32_le(in);
  in.remove_prefix(4);
  return true;
}

bool take_text(std::string_view& in, std::string& text) {
  std::uint32_t n = 0;
  if (!take_u32(in, n) || in.size() < n) return false;
  text.assign(in.data(), n);
  in.remove_prefix(n);
  return true;
}

std::string framed(const std::string& body) {
  std::string out;
  put_u32_le(out, static_cast<std::uint32_t>(body.size()));
  return out + body;
}


// Reads exactly n bytes before the deadline.
ReadEnd read_exact_until(int fd, char* data, std::size_t n, std::chrono::steady_clock::time_point deadline) {
  while (n > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return ReadEnd::TimedOut;
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return ReadEnd::Closed;
    if (ready == 0) continue;
    const ssize_t got = ::read(fd, data, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return ReadEnd::Closed;
    data += got;
    n -= static_cast<std::size_t>(got);
  }
  return ReadEnd::Done;
}

}  // namespace

Reply perform(const Request& request) {
  Reply r;
  const char* path = request.path.c_str();
  switch (request.op) {
    case Op::Stat:
      if (::stat(path, &r.st) != 0) r.err = errno;
      return r;
    case Op::Lstat:
      if (::lstat(path, &r.st) != 0) r.err = errno;
      return r;
    case Op::RealPath:
      if (char* real = ::realpath(path, nullptr)) {
        r.real_path = real;
        ::free(real);
      } else {
        r.err = errno;
      }
      return r;
    case Op::ReadCheck: r.err = check_readable(request.path); return r;
    case Op::ListCheck: return first_entry(request.path);
    case Op::Rename:
      if (::rename(path, request.target.c_str()) != 0) r.err = errno;
      return r;
    case Op::RenameNoReplace:
      if (::renameat2(AT_FDCWD, path, AT_FDCWD, request.target.c_str(), RENAME_NOREPLACE) != 0) r.err = errno;
      return r;
    case Op::ListFolder: break;  // answered by a stream of its own (serve_listing)
  }
  r.err = EINVAL;
  return r;
}

std::string encode_request(const Request& request) {
  std::string body(1, static_cast<char>(request.op));
  put_u32_le(body, static_cast<std::uint32_t>(request.path.size()));
  body += request.path;
  put_u32_le(body, static_cast<std::uint32_t>(request.target.size()));
  body += request.target;
  return framed(body);
}

std::string encode_reply(const Reply& reply) {
  std::string body;
  put_u32_le(body, static_cast<std::uint32_t>(reply.err));
  body.push_back(reply.empty ? 1 : 0);
  // Both ends are the same program, so the structure travels as it lies in memory.
  body.append(reinterpret_cast<const char*>(&reply.st), sizeof reply.st);
  put_u32_le(body, static_cast<std::uint32_t>(reply.real_path.size()));
  body += reply.real_path;
  return framed(body);
}

std::optional<Request> read_request(int fd) {
  char head[4];
  if (!read_exact(fd, head, 4)) return std::nullopt;
  const std::uint32_t size = get_u32_le(std::string_view(head, 4));
  if (size < 1 || size > kMaxFrame) return std::nullopt;
  std::string body(size, '\0');
  if (!read_exact(fd, body.data(), size)) return std::nullopt;
  std::string_view in = body;
  Request r;
  const auto op = static_cast<std::uint8_t>(in.front());
  if (op < static_cast<std::uint8_t>(Op::Stat) || op > static_cast<std::uint8_t>(Op::ListFolder)) return std::nullopt;
  r.op = static_cast<Op>(op);
  in.remove_prefix(1);
  if (!take_text(in, r.path) || !take_text(in, r.target) || !in.empty()) return std::nullopt;
  return r;
}

ReadEnd read_reply(int fd, std::chrono::steady_clock::time_point deadline, Reply& reply) {
  char head[4];
  if (const auto end = read_exact_until(fd, head, 4, deadline); end != ReadEnd::Done) return end;
  const std::uint32_t size = get_u32_le(std::string_view(head, 4));
  if (size > kMaxFrame + sizeof(struct stat)) return ReadEnd::Closed;
  std::string body(size, '\0');
  if (const auto end = read_exact_until(fd, body.data(), size, deadline); end != ReadEnd::Done) return end;
  std::string_view in = body;
  std::uint32_t err = 0;
  if (!take_u32(in, err) || in.size() < 1 + sizeof reply.st) return ReadEnd::Closed;
  reply.err = static_cast<int>(err);
  reply.empty = in.front() != 0;
  in.remove_prefix(1);
  std::memcpy(&reply.st, in.data(), sizeof reply.st);
  in.remove_prefix(sizeof reply.st);
  if (!take_text(in, reply.real_path) || !in.empty()) return ReadEnd::Closed;
  return ReadEnd::Done;
}

}  // namespace sorvik::bounded_io
