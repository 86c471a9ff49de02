// The bounded listing: the helper's stream of chunks, the caller's wait for each chunk, and the
// mounts of a walk that are listed this way.
#include "platform/bounded_io/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/fd_io.h"
#include "paths/paths.h"
#include "platform/bounded_io/bounded_io.h"
#include "platform/mounts/mounts.h"
#include "platform/mounts/network_path.h"

namespace sorvik::bounded_io {

namespace {

using Clock = std::chrono::steady_clock;

// Frames: a 32-bit length, then a kind byte and its body.
constexpr char kChunk = 'C';  // entries: name length, name, statx errno, struct statx; repeated
constexpr char kEnd = 'E';    // the listing's errno, then the folder's own struct statx when it was opened
// The helper sends what it has once a chunk holds this much or this time went by since the last.
constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr auto kChunkEvery = std::chrono::milliseconds(200);
// Larger frames are taken for a broken stream.
constexpr std::uint32_t kMaxFrame = 4u << 20;
// How often a waiting caller looks at its stop test.
constexpr auto kStopPoll = std::chrono::milliseconds(100);

std::string framed(char kind, const std::string& body) {
  std::string out;
  put_u32_le(out, static_cast<std::uint32_t>(body.size() + 1));
  out.push_back(kind);
  return out + body;
}

// What the walks read of an entry.
constexpr unsigned kStatxMask = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_BTIME;

void put_entry(std::string& chunk, const char* name, int err, const struct statx& st) {
  const std::size_t n = std::strlen(name);
  put_u32_le(chunk, static_cast<std::uint32_t>(n));
  chunk.append(name, n);
  put_u32_le(chunk, static_cast<std::uint32_t>(err));
  // Both ends are the same program, so the structure travels as it lies in memory.
  chunk.append(reinterpret_cast<const char*>(&st), sizeof st);
}

bool take_entries(std::string_view in, std::vector<ListedEntry>& out) {
  while (!in.empty()) {
    if (in.size() < 4) return false;
    const std::uint32_t n = get_u32_le(in);
    in.remove_prefix(4);
    if (in.size() < n + 4 + sizeof(struct statx)) return false;
    ListedEntry e;
    e.name.assign(in.data(), n);
    in.remove_prefix(n);
    e.err = static_cast<int>(get_u32_le(in));
    in.remove_prefix(4);
    std::memcpy(&e.stx, in.data(), sizeof e.stx);
    in.remove_prefix(sizeof e.stx);
    out.push_back(std::move(e));
  }
  return true;
}

enum class Wait { Done, Closed, TimedOut, Stopped };

// Reads exactly n bytes before `deadline`, looking at `stop` while it waits.
Wait read_until(int fd, char* data, std::size_t n, Clock::time_point deadline, const std::function<bool()>& stop) {
  while (n > 0) {
    if (stop && stop()) return Wait::Stopped;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Wait::TimedOut;
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min(left, std::chrono::milliseconds(kStopPoll)).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Wait::Closed;
    if (ready == 0) continue;
    const ssize_t got = ::read(fd, data, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return Wait::Closed;
    data += got;
    n -= static_cast<std::size_t>(got);
  }
  return Wait::Done;
}

// One frame: its kind in `kind` and its body in `body`.
Wait read_frame(int fd, std::chrono::milliseconds bound, const std::function<bool()>& stop, char& kind,
                std::string& body) {
  const auto deadline = Clock::now() + bound;
  char head[4];
  if (const Wait w = read_until(fd, head, 4, deadline, stop); w != Wait::Done) return w;
  const std::uint32_t size = get_u32_le(std::string_view(head, 4));
  if (size < 1 || size > kMaxFrame) return Wait::Closed;
  body.assign(size, '\0');
  if (const Wait w = read_until(fd, body.data(), size, deadline, stop); w != Wait::Done) return w;
  kind = body.front();
  body.erase(0, 1);
  return Wait::Done;
}

bool is_dot_name(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

}  // namespace

int folder_status(std::string_view path) {
  const Reply r = stat_path(path);
  if (r.err != 0) return r.err;
  return S_ISDIR(r.st.st_mode) ? 0 : ENOTDIR;
}

bool answers_now(std::string_view folder) {
  // Unique without any state: the process, the thread and the moment.
  const auto now = Clock::now().time_since_epoch().count();
  const std::string name = fmt::format(".sorvik-probe-{}-{}-{}", ::getpid(), ::gettid(), now);
  return lstat_path(paths::join(folder, name)).err != NO_ANSWER;
}

bool serve_listing(int out, const Request& request) {
  const bool follow = request.target == FOLLOW_LINK;
  const bool names_only = request.number == NAMES_ONLY;
  const int fd = ::open(request.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    std::string body;
    put_u32_le(body, static_cast<std::uint32_t>(err));
    return write_all(out, framed(kEnd, body));
  }
  struct statx self {};
  const bool have_self = ::statx(::dirfd(dir), "", AT_EMPTY_PATH, kStatxMask, &self) == 0;
  std::string chunk;
  auto last_sent = Clock::now();
  int err = 0;
  for (;;) {
    errno = 0;
    const dirent* de = ::readdir(dir);
    if (de == nullptr) {
      err = errno;
      break;
    }
    if (is_dot_name(de->d_name)) continue;
    struct statx st {};
    int stat_err = ENODATA;
    if (!names_only) {
      const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;
      stat_err = ::statx(::dirfd(dir), de->d_name, flags, kStatxMask, &st) == 0 ? 0 : errno;
    }
    put_entry(chunk, de->d_name, stat_err, st);
    if (chunk.size() >= kChunkBytes || Clock::now() - last_sent >= kChunkEvery) {
      if (!write_all(out, framed(kChunk, chunk))) {
        ::closedir(dir);
        return false;
      }
      chunk.clear();
      last_sent = Clock::now();
    }
  }
  ::closedir(dir);
  if (!chunk.empty() && !write_all(out, framed(kChunk, chunk))) return false;
  std::string body;
  put_u32_le(body, static_cast<std::uint32_t>(err));
  if (have_self) body.append(reinterpret_cast<const char*>(&self), sizeof self);
  return write_all(out, framed(kEnd, body));
}

Lister::Lister(StopTest stop, std::chrono::milliseconds bound) : stop_(std::move(stop)), bound_(bound) {}

Lister::~Lister() {
  if (helper_) give_back_helper(*helper_);
}

void Lister::drop_helper(const std::string& folder, bool stalled) {
  if (!helper_) return;
  let_go_of_helper(*helper_, folder, stalled);
  helper_.reset();
}

Listing Lister::list(const std::string& folder, bool follow, bool names_only) {
  Listing out;
  if (mount_not_answering(folder)) {
    out.err = NO_ANSWER;
    return out;
  }
  Request ask;
  ask.op = Op::ListFolder;
  ask.path = folder;
  if (follow) ask.target = FOLLOW_LINK;
  if (names_only) ask.number = NAMES_ONLY;
  const std::string request = encode_request(ask);
  // A kept or idle helper may have ended meanwhile (its socket closed): one fresh start then.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (stopped()) {
      out.err = STOPPED;
      return out;
    }
    if (!helper_) helper_ = borrow_helper();
    if (!helper_) {
      out.err = EAGAIN;
      return out;
    }
    bool heard = false;
    Wait w = send_all(helper_->fd, request) ? Wait::Done : Wait::Closed;
    while (w == Wait::Done) {
      char kind = 0;
      std::string body;
      w = read_frame(helper_->fd, bound_, stop_, kind, body);
      if (w != Wait::Done) break;
      heard = true;
      if (kind == kChunk && take_entries(body, out.entries)) continue;
      if (kind == kEnd && (body.size() == 4 || body.size() == 4 + sizeof(struct statx))) {
        out.err = static_cast<int>(get_u32_le(body));
        if (body.size() > 4) {
          struct statx self {};
          std::memcpy(&self, body.data() + 4, sizeof self);
          out.self = self;
        }
        return out;
      }
      w = Wait::Closed;  // a frame of no known form: the stream cannot be trusted further
    }
    if (w == Wait::TimedOut || w == Wait::Stopped) {
      drop_helper(folder, /*stalled=*/w == Wait::TimedOut);
      out.err = w == Wait::TimedOut ? NO_ANSWER : STOPPED;
      return out;
    }
    (void)spawn::reap_helper(*helper_, std::chrono::milliseconds(100));
    helper_.reset();
    if (heard) break;
  }
  out.err = EIO;
  return out;
}

StallableMounts StallableMounts::everything() {
  StallableMounts m;
  m.all_ = true;
  return m;
}

StallableMounts StallableMounts::for_walk(const std::string& root) {
  if (goes_through_helper(root)) return everything();
  StallableMounts m;
  std::vector<std::string> stallable;
  const auto table = mount_table_now();
  for (const auto& entry : *table) {
    if (mounts::may_stall(*table, entry)) stallable.push_back(entry.mount_point);
  }
  if (stallable.empty()) return m;  // the common case: nothing to look for below the root
  // The mounts below the root are found where the root really is; they are then spelled as the
  // walk meets them, below the root as given.
  const Reply real = real_path(root);
  if (real.err != 0) return m;
  const std::string base = paths::trim_trailing_separators(real.real_path);
  for (const auto& point : stallable) {
    if (point == base || !paths::path_is_within_exactly(point, base)) continue;
    const std::string below = base == "/" ? point.substr(1) : point.substr(base.size() + 1);
    m.points_.push_back(paths::join(root, below));
  }
  return m;
}

bool StallableMounts::holds(std::string_view path) const {
  if (all_) return true;
  return std::any_of(points_.begin(), points_.end(),
                     [&](const std::string& p) { return paths::path_is_within_exactly(path, p); });
}

}  // namespace sorvik::bounded_io
