// The service's socket server and the service mode.
#include "service/server.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include <fmt/format.h>

#include "core/fd_io.h"
#include "platform/file_events/filesystem_events.h"
#include "platform/mounts/mounts.h"
#include "text/utf8.h"
#include "volumes/scan_listing.h"

namespace sorvik::service {
namespace {

constexpr std::size_t WRITE_BUFFER = 8192;

void set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

// Some process already accepts connections on the path.
bool someone_listens(const sockaddr_un& addr) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Buffered writes to a descriptor; after the first error nothing more is written.
class AnswerWriter {
 public:
  explicit AnswerWriter(int fd) : fd_(fd) {}
  ~AnswerWriter() { flush(); }
  AnswerWriter(const AnswerWriter&) = delete;
  AnswerWriter& operator=(const AnswerWriter&) = delete;
  void line(std::string_view text) {
    buf_ += text;
    buf_ += '\n';
    if (buf_.size() >= WRITE_BUFFER) flush();
  }
  void flush() {
    if (ok_ && !buf_.empty()) ok_ = write_all(fd_, buf_);
    buf_.clear();
  }

 private:
  int fd_;
  std::string buf_;
  bool ok_ = true;
};

// One request line: at most MAX_REQUEST_BYTES, up to and including the first line feed; a read
// error or the time-out ends it with what was read. Not UTF-8: empty.
std::string read_request(int fd) {
  std::string line;
  char c = 0;
  while (line.size() < MAX_REQUEST_BYTES) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line += c;
    if (c == '\n') break;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!text::is_valid_utf8(line)) return {};
  return line;
}

std::string position_text(const volumes::JournalPosition& p) { return fmt::format("{} {}", p.journal_id, p.next_usn); }

bool unsafe_path(std::string_view path) { return path.find_first_of("\t\n\r") != std::string_view::npos; }

std::vector<gid_t> groups_of(uid_t uid) {
  std::vector<gid_t> groups;
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return groups;
  int n = 64;
  groups.resize(static_cast<std::size_t>(n));
  if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
    groups.resize(static_cast<std::size_t>(n));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) return {pw.pw_gid};
  }
  groups.resize(static_cast<std::size_t>(n));
  return groups;
}

// Which folders of a volume a served user may list: the root and each folder on the way down
// must allow it. Answers are kept per folder for one request.
class Visibility {
 public:
  Visibility(uid_t uid, std::string root, const std::function<bool(uid_t, const std::string&)>& may_list)
      : uid_(uid), root_(std::move(root)), root_key_(folder_of(root_ + "x")), may_list_(may_list) {}

  // Whether the user may see the entry at `path` (its folder is listable all the way down).
  bool entry_visible(const std::string& path) {
    if (uid_ == 0) return true;
    return folder_visible(folder_of(path));
  }

 private:
  static std::string folder_of(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const auto cut = p.rfind('/');
    return cut == std::string::npos || cut == 0 ? "/" : p.substr(0, cut);
  }
  bool folder_visible(const std::string& folder) {
    if (auto it = cache_.find(folder); it != cache_.end()) return it->second;
    bool ok = false;
    if (folder == root_key_) {
      ok = may_list_(uid_, root_);
    } else if (folder.size() > root_key_.size() && folder.starts_with(root_key_) &&
               (root_key_ == "/" || folder[root_key_.size()] == '/')) {
      ok = folder_visible(folder_of(folder)) && may_list_(uid_, folder);
    }
    cache_.emplace(folder, ok);
    return ok;
  }

  uid_t uid_;
  std::string root_;      // with its trailing "/"
  std::string root_key_;  // as folder_of writes it ("/" or without the trailing "/")
  const std::function<bool(uid_t, const std::string&)>& may_list_;
  std::unordered_map<std::string, bool> cache_;
};

// One client's event stream: each batch as lines "C", "M" or "R", a TAB and the path (created,
// changed, removed), "O" when events were lost, and the end line "."; only paths the user could
// list (judged afresh for each batch, as rights change), none holding a TAB, LF or CR or bytes
// that are not UTF-8 (the client's line reader refuses them). Writes
// come from the events thread and the keep-alive, one at a time.
class EventStream {
 public:
  EventStream(int fd, uid_t peer, std::string root, std::function<bool(uid_t, const std::string&)> may_list)
      : fd_(fd), peer_(peer), root_(std::move(root)), may_list_(std::move(may_list)) {}

  void send(const fs_watch::WatchBatch& batch) {
    std::string out;
    Visibility visible(peer_, root_, may_list_);
    for (const auto& e : batch.events) {
      const std::string& path = e.paths.front();
      if (unsafe_path(path) || !text::is_valid_utf8(path) || !visible.entry_visible(path)) continue;
      const char kind = e.kind == fs_watch::EventKind::Create ? 'C' : e.kind == fs_watch::EventKind::Remove ? 'R' : 'M';
      out += fmt::format("{}\t{}\n", kind, path);
    }
    if (!batch.errors.empty()) out += "O\n";
    if (out.empty()) return;
    write(out + ".\n");
  }
  bool write(std::string_view text) {
    std::lock_guard lock(mu_);
    return send_all(fd_, text);
  }
  std::mutex& mutex() { return mu_; }

 private:
  int fd_;
  uid_t peer_;
  std::string root_;
  std::function<bool(uid_t, const std::string&)> may_list_;
  std::mutex mu_;  // one write at a time on fd_
};

}  // namespace

ServiceWork system_work() {
  ServiceWork w;
  w.journal_position = [](const std::string& root) { return volumes::journal_position(root); };
  w.scan_entries = [](const std::string& root, bool include_all) {
    return volumes::scan_entries(root, /*skip_hidden=*/false, include_all);
  };
  w.usn_catch_up = [](const std::string& root, std::uint64_t id, std::int64_t usn) {
    return volumes::usn_catch_up(root, id, usn);
  };
  w.is_drive_root = [](const std::string& root) { return volumes::volume_source(root).has_value(); };
  w.watch_events = [](const std::string& root,
                      fs_watch::TreeWatcher::Sink sink) -> Result<std::unique_ptr<fs_watch::EventSource>> {
    auto events = file_events::FilesystemEvents::watch(root, std::move(sink));
    if (!events) return fail(events.error());
    return std::unique_ptr<fs_watch::EventSource>(std::move(*events));
  };
  return w;
}

std::vector<uid_t> read_installed_users(const std::filesystem::path& file) {
  std::vector<uid_t> users;
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return users;
  struct stat st {};
  const bool trusted = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
                       (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  std::string text;
  char buf[4096];
  ssize_t n = 0;
  while (trusted && (n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (auto uid = parse_u64(line); uid && *uid <= 0xfffffffeULL) users.push_back(static_cast<uid_t>(*uid));
  }
  return users;
}

Status record_installed_user(uid_t uid, const std::filesystem::path& file) {
  auto users = read_installed_users(file);
  for (const uid_t u : users) {
    if (u == uid) return {};
  }
  users.push_back(uid);
  std::string text;
  for (const uid_t u : users) text += fmt::format("{}\n", u);
  const auto temp = file.string() + ".new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(AppError::io_errno(errno));
  const bool ok = write_all(fd, text) && ::fchmod(fd, 0644) == 0;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(AppError::io_errno(err));
  }
  return {};
}

bool user_can_list(uid_t uid, const std::string& folder) {
  if (uid == 0) return true;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  constexpr mode_t RX_USER = S_IRUSR | S_IXUSR;
  constexpr mode_t RX_GROUP = S_IRGRP | S_IXGRP;
  constexpr mode_t RX_OTHER = S_IROTH | S_IXOTH;
  if (st.st_uid == uid) return (st.st_mode & RX_USER) == RX_USER;
  for (const gid_t g : groups_of(uid)) {
    if (g == st.st_gid) return (st.st_mode & RX_GROUP) == RX_GROUP;
  }
  return (st.st_mode & RX_OTHER) == RX_OTHER;
}

Server::Server(ServerOptions options) : options_(std::move(options)) {
  if (!options_.peer_allowed) {
    options_.peer_allowed = [](uid_t uid) {
      for (const uid_t u : read_installed_users()) {
        if (u == uid) return true;
      }
      return false;
    };
  }
  if (!options_.may_list) options_.may_list = user_can_list;
}

Result<std::unique_ptr<Server>> Server::start(ServerOptions options) {
  // A client that goes away mid-answer must end that answer, not the service.
  ::signal(SIGPIPE, SIG_IGN);
  auto addr = socket_address(options.socket_path);
  if (!addr) return fail(AppError::msg("socket path too long"));
  if (someone_listens(*addr)) return fail(AppError::msg(fmt::format("{}: in use", options.socket_path.string())));
  std::unique_ptr<Server> server(new Server(std::move(options)));
  ::unlink(server->options_.socket_path.c_str());  // a stale socket of an earlier run
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(AppError::io_errno(errno));
  server->listen_fd_ = fd;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::chmod(server->options_.socket_path.c_str(), 0666) != 0 || ::listen(fd, 16) != 0 ||
      ::pipe2(server->stop_pipe_, O_CLOEXEC) != 0) {
    return fail(AppError::io_errno(errno));
  }
  server->accept_thread_ = std::thread([s = server.get()] { s->accept_loop(); });
  return server;
}

Server::~Server() {
  if (stop_pipe_[1] >= 0) (void)write_all(stop_pipe_[1], "x");
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    std::unique_lock lock(slots_mu_);
    slots_cv_.wait(lock, [&] { return clients_ == 0; });
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(options_.socket_path.c_str());
  }
  for (const int fd : stop_pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

void Server::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(slots_mu_);
      ++clients_;
    }
    std::thread([this, fd] { handle_client(fd); }).detach();
  }
}

void Server::handle_client(int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  const bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0;
  if (known && (peer.uid == 0 || options_.peer_allowed(peer.uid))) {
    set_timeout(fd, SO_RCVTIMEO, options_.read_timeout);
    set_timeout(fd, SO_SNDTIMEO, options_.write_timeout);
    try {
      answer(fd, peer.uid, read_request(fd));
    } catch (...) {
      // A failed request ends its connection, never the service; the cut answer is rejected.
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  std::lock_guard lock(slots_mu_);
  --clients_;
  slots_cv_.notify_all();
}

void Server::take_slot() {
  std::unique_lock lock(slots_mu_);
  slots_cv_.wait(lock, [&] { return slots_ < 2; });
  ++slots_;
}

void Server::give_slot() {
  std::lock_guard lock(slots_mu_);
  --slots_;
  slots_cv_.notify_all();
}

void Server::answer(int fd, uid_t peer, std::string_view line) {
  const auto request = parse_pipe_request(line);
  if (!request) {
    AnswerWriter(fd).line("ERR bad request");
    return;
  }
  if (std::holds_alternative<PingRequest>(*request)) {
    AnswerWriter(fd).line(fmt::format("OK {}", SERVICE_VERSION));
    return;
  }
  if (const auto* pos = std::get_if<PosRequest>(&*request)) {
    std::optional<volumes::JournalPosition> p;
    if (options_.work.is_drive_root(pos->root) && options_.may_list(peer, pos->root)) {
      p = options_.work.journal_position(pos->root);
    }
    AnswerWriter(fd).line(p ? "OK " + position_text(*p) : "ERR unavailable");
    return;
  }
  if (const auto* events = std::get_if<EventsRequest>(&*request)) return answer_events(fd, peer, *events);
  take_slot();
  struct SlotRelease {
    Server* s;
    ~SlotRelease() { s->give_slot(); }
  } release{this};
  if (const auto* scan = std::get_if<ScanRequest>(&*request)) return answer_scan(fd, peer, *scan);
  answer_usn(fd, peer, std::get<UsnRequest>(*request));
}

void Server::answer_scan(int fd, uid_t peer, const ScanRequest& request) {
  if (!options_.work.is_drive_root(request.root) || !options_.may_list(peer, request.root)) {
    AnswerWriter(fd).line("ERR unavailable");
    return;
  }
  std::optional<volumes::JournalPosition> position;
  std::optional<std::vector<volumes::ScanEntry>> entries;
  {
    std::lock_guard lock(scan_lock_);
    position = options_.work.journal_position(request.root);
    entries = options_.work.scan_entries(request.root, request.all);
  }
  if (!entries) {
    AnswerWriter(fd).line("ERR unavailable");
    return;
  }
  // A user sees only what the user could list oneself.
  if (peer != 0) {
    Visibility visible(peer, request.root, options_.may_list);
    std::erase_if(*entries, [&](const volumes::ScanEntry& e) { return !visible.entry_visible(e.path); });
  }
  if (!write_all(fd, "OK\n")) return;
  (void)volumes::write_scan_listing(fd, position, *entries);
}

void Server::answer_usn(int fd, uid_t peer, const UsnRequest& request) {
  if (!options_.work.is_drive_root(request.root) || !options_.may_list(peer, request.root)) {
    AnswerWriter(fd).line("ERR unavailable");
    return;
  }
  std::expected<volumes::CatchUp, volumes::CatchUpError> result;
  {
    std::lock_guard lock(scan_lock_);
    result = options_.work.usn_catch_up(request.root, request.journal_id, request.next_usn);
  }
  AnswerWriter out(fd);
  if (!result) {
    out.line(result.error() == volumes::CatchUpError::Lost ? "ERR lost" : "ERR unavailable");
    return;
  }
  out.line("OK");
  out.line(position_text(result->position));
  Visibility visible(peer, request.root, options_.may_list);
  for (const auto& change : result->changes) {
    if (unsafe_path(change.path) || !visible.entry_visible(change.path)) continue;
    out.line(fmt::format("{}\t{}", change.kind == volumes::UsnChangeKind::Upsert ? 'U' : 'R', change.path));
  }
  out.line(".");
}

void Server::answer_events(int fd, uid_t peer, const EventsRequest& request) {
  if (!options_.work.is_drive_root(request.root) || !options_.may_list(peer, request.root)) {
    AnswerWriter(fd).line("ERR unavailable");
    return;
  }
  auto stream = std::make_shared<EventStream>(fd, peer, request.root, options_.may_list);
  std::unique_ptr<fs_watch::EventSource> source;  // stopped after the lock below is let go
  {
    // "OK" goes out before the first batch can.
    std::lock_guard lock(stream->mutex());
    auto started = options_.work.watch_events(request.root, [stream](fs_watch::WatchBatch b) { stream->send(b); });
    if (!started) {
      (void)send_all(fd, "ERR unavailable\n");
      return;
    }
    source = std::move(*started);
    if (!send_all(fd, "OK\n")) return;
  }
  const int keepalive = static_cast<int>(options_.events_keepalive.count());
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    const int r = ::poll(fds, 2, keepalive);
    if (r < 0 && errno == EINTR) continue;
    // The client hung up (or wrote: a stream takes no further request), or the service stops.
    if (r != 0) return;
    if (!stream->write(".\n")) return;
  }
}

int run_service_main() {
  // Only systemd starts the service (it sets INVOCATION_ID for each run); started any other
  // way the mode ends at once, silently, like a service dispatcher that finds no manager.
  const char* invocation = std::getenv("INVOCATION_ID");
  if (invocation == nullptr || *invocation == '\0') return 1;
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Blocked before any thread starts, so only sigwait below receives them.
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  auto server = Server::start(ServerOptions{});
  if (!server) {
    std::fprintf(stderr, "[service] %s\n", server.error().text().c_str());
    return 1;
  }
  int received = 0;
  while (::sigwait(&stop_signals, &received) != 0) {
  }
  // Stopping ends the process at once: a scan still being answered is abandoned with it.
  ::unlink(SERVICE_SOCKET);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace sorvik::service
