// The file calls themselves and their frames.
#include "platform/bounded_io/file_calls.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/fd_io.h"
#include "files/move_file.h"
#include "files/move_record.h"
#include "files/settle_move.h"
#include "platform/pictures/thumbnails.h"

namespace sorvik::bounded_io {

namespace {

// A request holds two paths, a chunk of data and a little more.
constexpr std::uint32_t kMaxRequest = 3 * PATH_MAX + MAX_CHUNK + 64;
// Reads and writes in a helper go in pieces this large, each one a sign of life.
constexpr std::size_t kPiece = 64 * 1024;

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

// A regular file opened for reading (a FIFO or device named like a file never blocks the open).
Reply open_for_reading(const std::string& path) {
  Reply r;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    r.err = errno;
    return r;
  }
  if (::fstat(fd, &r.st) != 0 || !S_ISREG(r.st.st_mode)) {
    r.err = S_ISDIR(r.st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return r;
  }
  // Reads of a regular file never wait for data; the flag only kept the open from blocking.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  r.number = fd;
  return r;
}

Reply create_new(const std::string& path, std::int64_t mode) {
  Reply r;
  const int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode & 07777));
  if (fd < 0) r.err = errno;
  r.number = fd;
  return r;
}

Reply read_chunk(const Request& request, const Progress& progress) {
  Reply r;
  r.data.resize(std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(request.number, 0)), MAX_CHUNK));
  const ssize_t n = read_up_to(static_cast<int>(request.handle), r.data.data(), r.data.size(), progress);
  if (n < 0) {
    r.err = static_cast<int>(-n);
    r.data.clear();
    return r;
  }
  r.data.resize(static_cast<std::size_t>(n));
  return r;
}

// A write into a file of a mount that may stall: the bytes are sent on to the server as they
// are written, so that a sign of life means data moved and no large amount waits for the close.
Reply write_chunk(const Request& request, const Progress& progress) {
  Reply r;
  const int fd = static_cast<int>(request.handle);
  const off_t start = request.offset >= 0 ? request.offset : ::lseek(fd, 0, SEEK_CUR);
  // What the earlier writes left waiting goes out first (where the file system keeps no
  // write-back of its own these calls do nothing).
  if (start > 0) {
    (void)::sync_file_range(fd, 0, start,
                            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  }
  r.err = write_all_at(fd, request.data.data(), request.data.size(), request.offset, progress);
  if (r.err == 0 && start >= 0 && !request.data.empty()) {
    (void)::sync_file_range(fd, start, static_cast<off_t>(request.data.size()), SYNC_FILE_RANGE_WRITE);
  }
  return r;
}

Reply thumbnail(const Request& request) {
  Reply r;
  auto picture = pictures::file_thumbnail(request.path, static_cast<int>(request.number));
  if (!picture) {
    r.err = EIO;
    r.text = picture.error().text();
    return r;
  }
  r.number = (static_cast<std::int64_t>(picture->width) << 32) | picture->height;
  r.data.assign(picture->pixels.begin(), picture->pixels.end());
  return r;
}

// The move of a plan its caller recorded, else the mover's own road (which records the move
// itself where this is the program and it keeps records).
Reply move_without_replacing(const Request& request) {
  Reply r;
  if (request.data.empty()) {
    r.err = files::move_without_replacing(request.path, request.target);
    return r;
  }
  const auto plan = files::decode_plan(request.data);
  if (!plan) {
    r.err = EINVAL;
    return r;
  }
  const auto moved = files::move_as_planned(*plan);
  r.err = moved.err;
  r.number = moved.left_hidden ? 1 : 0;
  return r;
}

Reply settle_move(const Request& request, const Progress& progress) {
  Reply r;
  const auto plan = files::decode_plan(request.data);
  if (!plan) {
    r.err = EINVAL;
    return r;
  }
  r.number = static_cast<std::int64_t>(files::settle_move(*plan, progress));
  return r;
}

Reply errno_of(int rc) {
  Reply r;
  if (rc != 0) r.err = errno;
  return r;
}

bool take_u32(std::string_view& in, std::uint32_t& v) {
  if (in.size() < 4) return false;
  v = get_u32_le(in);
  in.remove_prefix(4);
  return true;
}

bool take_i64(std::string_view& in, std::int64_t& v) {
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  if (!take_u32(in, low) || !take_u32(in, high)) return false;
  v = static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
  return true;
}

void put_i64(std::string& out, std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  put_u32_le(out, static_cast<std::uint32_t>(u & 0xffffffffu));
  put_u32_le(out, static_cast<std::uint32_t>(u >> 32));
}

bool take_text(std::string_view& in, std::string& text) {
  std::uint32_t n = 0;
  if (!take_u32(in, n) || in.size() < n) return false;
  text.assign(in.data(), n);
  in.remove_prefix(n);
  return true;
}

void put_text(std::string& out, std::string_view text) {
  put_u32_le(out, static_cast<std::uint32_t>(text.size()));
  out += text;
}

std::string framed(const std::string& body) {
  std::string out;
  put_u32_le(out, static_cast<std::uint32_t>(body.size()));
  return out + body;
}

}  // namespace

bool is_known_op(std::uint8_t value) {
  // Every op is listed here (the compiler says when one is missing).
  switch (static_cast<Op>(value)) {
    case Op::Stat:
    case Op::Lstat:
    case Op::RealPath:
    case Op::ReadCheck:
    case Op::ListCheck:
    case Op::Rename:
    case Op::RenameNoReplace:
    case Op::ListFolder:
    case Op::StatFs:
    case Op::MakeFolder:
    case Op::Unlink:
    case Op::OpenRead:
    case Op::CreateNew:
    case Op::Read:
    case Op::Write:
    case Op::Truncate:
    case Op::SetMode:
    case Op::SetOwner:
    case Op::Close:
    case Op::Thumbnail:
    case Op::SettleMove: return true;
  }
  return false;
}

ssize_t read_up_to(int fd, char* out, std::size_t n, const Progress& progress) {
  std::size_t got = 0;
  while (got < n) {
    // In pieces only where someone waits for signs of life.
    const ssize_t k = ::read(fd, out + got, progress ? std::min(kPiece, n - got) : n - got);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return -errno;
    if (k == 0) break;
    got += static_cast<std::size_t>(k);
    if (progress) progress();
  }
  return static_cast<ssize_t>(got);
}

int write_all_at(int fd, const char* data, std::size_t n, off_t offset, const Progress& progress) {
  while (n > 0) {
    const std::size_t piece = progress ? std::min(kPiece, n) : n;
    const ssize_t k = offset < 0 ? ::write(fd, data, piece) : ::pwrite(fd, data, piece, offset);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return errno;
    if (k == 0) return EIO;
    data += k;
    n -= static_cast<std::size_t>(k);
    if (offset >= 0) offset += k;
    if (progress) progress();
  }
  return 0;
}

Reply perform(const Request& request, const Progress& progress) {
  Reply r;
  const char* path = request.path.c_str();
  const int fd = static_cast<int>(request.handle);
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
    case Op::RenameNoReplace: return move_without_replacing(request);
    case Op::StatFs: {
      struct statfs fs {};
      return errno_of(::statfs(path, &fs));
    }
    case Op::MakeFolder: return errno_of(::mkdir(path, static_cast<mode_t>(request.number & 07777)));
    case Op::Unlink: return errno_of(::unlink(path));
    case Op::OpenRead: return open_for_reading(request.path);
    case Op::CreateNew: return create_new(request.path, request.number);
    case Op::Read: return read_chunk(request, progress);
    case Op::Write: return write_chunk(request, progress);
    case Op::Truncate: {
      const auto length = static_cast<off_t>(request.number);
      if (::ftruncate(fd, length) != 0 || ::lseek(fd, length, SEEK_SET) < 0) r.err = errno;
      return r;
    }
    case Op::SetMode: return errno_of(::fchmod(fd, static_cast<mode_t>(request.number & 07777)));
    case Op::SetOwner:
      return errno_of(::fchown(fd, static_cast<uid_t>(request.number), static_cast<gid_t>(request.offset)));
    case Op::Close: return errno_of(::close(fd));
    case Op::Thumbnail: return thumbnail(request);
    case Op::SettleMove: return settle_move(request, progress);
    case Op::ListFolder: break;  // answered by a stream of its own (serve_listing)
  }
  r.err = EINVAL;
  return r;
}

std::string encode_request(const Request& request) {
  std::string body(1, static_cast<char>(request.op));
  put_text(body, request.path);
  put_text(body, request.target);
  put_i64(body, request.handle);
  put_i64(body, request.number);
  put_i64(body, request.offset);
  put_text(body, request.data);
  return framed(body);
}

std::string encode_reply(const Reply& reply) {
  std::string body;
  put_u32_le(body, static_cast<std::uint32_t>(reply.err));
  body.push_back(reply.empty ? 1 : 0);
  // Both ends are the same program, so the structure travels as it lies in memory.
  body.append(reinterpret_cast<const char*>(&reply.st), sizeof reply.st);
  put_text(body, reply.real_path);
  put_i64(body, reply.number);
  put_text(body, reply.data);
  put_text(body, reply.text);
  return framed(body);
}

std::string progress_frame() { return std::string(4, '\0'); }

std::optional<Request> read_request(int fd) {
  char head[4];
  if (!read_exact(fd, head, 4)) return std::nullopt;
  const std::uint32_t size = get_u32_le(std::string_view(head, 4));
  if (size < 1 || size > kMaxRequest) return std::nullopt;
  std::string body(size, '\0');
  if (!read_exact(fd, body.data(), size)) return std::nullopt;
  std::string_view in = body;
  Request r;
  const auto op = static_cast<std::uint8_t>(in.front());
  if (!is_known_op(op)) return std::nullopt;
  r.op = static_cast<Op>(op);
  in.remove_prefix(1);
  if (!take_text(in, r.path) || !take_text(in, r.target) || !take_i64(in, r.handle) || !take_i64(in, r.number) ||
      !take_i64(in, r.offset) || !take_text(in, r.data) || !in.empty()) {
    return std::nullopt;
  }
  if (r.data.size() > MAX_CHUNK) return std::nullopt;
  return r;
}

bool decode_reply(std::string_view in, Reply& reply) {
  std::uint32_t err = 0;
  if (!take_u32(in, err) || in.size() < 1 + sizeof reply.st) return false;
  reply.err = static_cast<int>(err);
  reply.empty = in.front() != 0;
  in.remove_prefix(1);
  std::memcpy(&reply.st, in.data(), sizeof reply.st);
  in.remove_prefix(sizeof reply.st);
  return take_text(in, reply.real_path) && take_i64(in, reply.number) && take_text(in, reply.data) &&
         take_text(in, reply.text) && in.empty();
}

}  // namespace sorvik::bounded_io
