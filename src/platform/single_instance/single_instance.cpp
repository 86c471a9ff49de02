// The single-instance socket: acquiring it, forwarding to it, and the accept thread.
#include "platform/single_instance/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fd_io.h"
#include "platform/desktop_dirs/desktop_dirs.h"

namespace sorvik::single_instance {

namespace fs = std::filesystem;

namespace {

// read_line tests this bound before each recv, so a line can pass 1048576 bytes by at most one
// 4096-byte buffer before the read is given up.
constexpr std::size_t kMaxMessage = 1 << 20;
// Limits each blocking send or recv, not the whole exchange. set_timeouts divides it by 1000 and
// leaves the microseconds at 0, so only whole seconds count: 5500 would still give 5 s.
constexpr int kIoTimeoutMs = 5000;

// Sole owner of a descriptor: a move leaves -1 behind, so the number is closed once and never
// after the system has reused it.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Result<sockaddr_un> address_of(const fs::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string s = socket.string();
  // The path is copied with its terminating NUL, so a length equal to the array is already too
  // long: with Linux's 108 bytes, 107 characters still fit.
  if (s.size() >= sizeof(addr.sun_path)) return fail(AppError::io("socket path too long: " + s));
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

void set_timeouts(int fd) {
  timeval tv{kIoTimeoutMs / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Used from both ends: forward checks the listener, serve_one the client. Credentials that cannot
// be read count as another user's.
bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

// Reads up to the first line end (not included); nullopt on error, time-out or oversize.
std::optional<std::string> read_line(int fd) {
  std::string out;
  char buf[4096];
  while (out.size() <= kMaxMessage) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed before a line end, and a time-out arrives as a negative result;
    // either way the partial line is dropped.
    if (n <= 0) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
    if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
  }
  return std::nullopt;
}

// Connects to a listening instance; an invalid fd when nothing listens there.
Result<Fd> connect_to(const fs::path& socket, bool& nobody_listens) {
  nobody_listens = false;
  auto addr = address_of(socket);
  if (!addr) return fail(addr.error());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(AppError::io_errno(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) return fd;
  // A refused connection means a socket file without a listener, ENOENT no file at all. Both
  // return success with an invalid Fd, which lets acquire go on to bind; other errors end the
  // start.
  if (errno == ECONNREFUSED || errno == ENOENT) {
    nobody_listens = true;
    return Fd();
  }
  return fail(AppError::io_errno(errno));
}

constexpr std::string_view kTaken = "ok";
constexpr std::string_view kClosing = "closing";

// Hands the message over: true when it was taken, false when the instance is closing.
Result<bool> forward(Fd fd, const Message& message) {
  set_timeouts(fd.get());
  if (!peer_is_same_user(fd.get())) {
    return fail(AppError::io("the instance socket belongs to another user"));
  }
  // The JSON dump escapes line breaks inside strings, so the newline added here is the only one
  // and marks the end of the message for read_line.
  if (!send_all(fd.get(), encode_message(message) + "\n")) return fail(AppError::io_errno(errno));
  auto reply = read_line(fd.get());
  if (reply && *reply == kClosing) return false;
  if (!reply || *reply != kTaken) return fail(AppError::io("the running instance did not answer"));
  return true;
}

// Binds and listens; EADDRINUSE when another start won the race.
Result<Fd> bind_listener(const fs::path& socket) {
  auto addr = address_of(socket);
  if (!addr) return fail(addr.error());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(AppError::io_errno(errno));
  // The mask leaves the socket file to its owner alone. It applies to the whole process, so it is
  // put back right after bind.
  const mode_t old = ::umask(0077);
  const int rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  const int err = errno;
  ::umask(old);
  if (rc != 0) return fail(AppError::io_errno(err));
  if (::listen(fd.get(), 8) != 0) return fail(AppError::io_errno(errno));
  return fd;
}

// Removes a socket file left by an instance that is gone; anything else is left alone.
void remove_stale(const fs::path& socket) {
  // lstat does not follow a symbolic link, so a link or a regular file at this path stays, and the
  // bind that follows fails with EADDRINUSE.
  struct stat st {};
  // fs-gate: own the instance socket in the runtime folder
  if (::lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(socket.c_str());
}

}  // namespace

struct Listener::Impl {
  Fd listen_fd;
  fs::path path;
  dev_t dev = 0;
  ino_t ino = 0;
  int wake[2] = {-1, -1};
  std::thread thread;
  std::function<void(Message)> on_message;
  std::atomic<bool> closing{false};

  // The order matters: the byte wakes the poll in loop, the join waits until the thread is done
  // with the descriptors and the handler, and only then are the pipe ends closed. Without a
  // started thread the byte is simply discarded.
  ~Impl() {
    if (wake[1] >= 0) {
      const char c = 'x';
      [[maybe_unused]] auto n = ::write(wake[1], &c, 1);
    }
    if (thread.joinable()) thread.join();
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
    withdraw();
  }

  // Removes the socket only while it is still ours.
  void withdraw() const {
    struct stat st {};
    // fs-gate: own the instance socket in the runtime folder
    if (::lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) ::unlink(path.c_str());
  }

  // A peer that fails a check gets no reply; the closed connection makes its forward report that
  // the instance did not answer.
  void serve_one(int fd) {
    set_timeouts(fd);
    if (!peer_is_same_user(fd)) return;
    auto line = read_line(fd);
    if (!line) return;
    auto message = decode_message(*line);
    if (!message) return;
    if (closing.load()) {
      send_all(fd, std::string(kClosing) + "\n");
      return;
    }
    // The reply goes out before the handler runs, so a slow handler cannot use up the sender's
    // time-out. A handler that throws does not take the "ok" back.
    send_all(fd, std::string(kTaken) + "\n");
    if (on_message) on_message(std::move(*message));
  }

  void loop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd.get(), POLLIN, 0}, {wake[0], POLLIN, 0}};
      const int rc = ::poll(fds, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      // The wake pipe is looked at before the listening socket, so shutdown wins when both are
      // ready.
      if (rc < 0 || (fds[1].revents & POLLIN)) return;
      if (!(fds[0].revents & POLLIN)) continue;
      Fd conn(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) continue;
      // An exception leaving the thread function would terminate the process; caught here, it
      // costs only this one message.
      try {
        serve_one(conn.get());
      } catch (const std::exception& e) {
        fmt::print(stderr, "[single-instance] message handler failed: {}\n", e.what());
      }
    }
  }
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() = default;

void Listener::start(std::function<void(Message)> on_message) {
  // Assigning to a std::thread that is still joinable terminates the program, so a repeated call
  // does nothing. The handler is stored before the thread exists and needs no lock.
  if (impl_->thread.joinable()) return;
  impl_->on_message = std::move(on_message);
  impl_->thread = std::thread([impl = impl_.get()] { impl->loop(); });
}

void Listener::mark_closing() { impl_->closing.store(true); }

// Needs no lock: path, dev and ino are filled in by acquire before the Listener exists and only
// read afterwards.
void Listener::withdraw() { impl_->withdraw(); }

fs::path socket_path(const fs::path& fallback_dir) {
  if (auto rt = desktop_dirs::runtime_dir()) return *rt / "sorvik-instance.sock";
  return fallback_dir / "instance.sock";
}

Result<std::variant<std::unique_ptr<Listener>, Forwarded, InstanceClosing>> acquire(const fs::path& socket,
                                                                                    const Message& message) {
  // Two attempts cover a start that races another one for the socket.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool nobody = false;
    auto conn = connect_to(socket, nobody);
    if (!conn) return fail(conn.error());
    // Once connected, this start never binds: a failed hand-over is returned as an error rather
    // than leading to a second listener.
    if (conn->valid()) {
      auto taken = forward(std::move(*conn), message);
      if (!taken) return fail(taken.error());
      if (!*taken) return InstanceClosing{};
      return Forwarded{};
    }
    remove_stale(socket);
    auto listener = bind_listener(socket);
    if (!listener) {
      // Another start bound the path after remove_stale ran; the next attempt connects to it and
      // forwards. If the second attempt also ends here, the busy error below is returned.
      if (listener.error() == AppError::io_errno(EADDRINUSE)) continue;
      return fail(listener.error());
    }
    auto impl = std::make_unique<Listener::Impl>();
    impl->listen_fd = std::move(*listener);
    impl->path = socket;
    struct stat st {};
    // The file's identity is recorded before the pipe is made, so if pipe2 fails, Impl's
    // destructor can still remove the socket just bound.
    if (::lstat(socket.c_str(), &st) == 0) {  // fs-gate: own the instance socket in the runtime folder
      impl->dev = st.st_dev;
      impl->ino = st.st_ino;
    }
    if (::pipe2(impl->wake, O_CLOEXEC) != 0) return fail(AppError::io_errno(errno));
    return std::unique_ptr<Listener>(new Listener(std::move(impl)));
  }
  return fail(AppError::io("the instance socket is busy: " + socket.string()));
}

std::string encode_message(const Message& message) {
  nlohmann::json j = {{"args", message.args}, {"cwd", message.cwd}};
  // Arguments and paths need not be valid UTF-8, and the default handler would throw on them.
  // Invalid bytes are replaced with U+FFFD, so such a path arrives altered.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Message> decode_message(std::string_view line) {
  // With exceptions off, a syntax error yields a discarded value. Unknown keys are ignored, but
  // one argument that is not a string rejects the whole message, as in {"args":["x",1],"cwd":"/"}.
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto args = j.find("args");
  auto cwd = j.find("cwd");
  if (args == j.end() || !args->is_array() || cwd == j.end() || !cwd->is_string()) return std::nullopt;
  Message m;
  for (const auto& a : *args) {
    if (!a.is_string()) return std::nullopt;
    m.args.push_back(a.get<std::string>());
  }
  m.cwd = cwd->get<std::string>();
  return m;
}

}  // namespace sorvik::single_instance
