// The service's socket server and the service mode.
#include "service/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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
#include "service/event_folders.h"
#include "text/utf8.h"
#include "volumes/scan_listing.h"
#include "volumes/volume_lookup.h"

namespace sorvik::service {
namespace {

const std::string BUSY_LINE = std::string(BUSY_ANSWER) + "\n";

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

// One request line: at most MAX_REQUEST_BYTES, up to and including the first line feed, all
// within `limit`; a read error, the end of input or the limit ends it with what was read. Not
// UTF-8: empty.
std::string read_request(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  char c = 0;
  while (line.size() < MAX_REQUEST_BYTES) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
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

// Which folders of a volume a user may list: the root and each folder on the way down must
// allow it (the check itself covers the folders above the root). Answers are kept per folder
// for one request.
class Visibility {
 public:
  using FolderCheck = std::function<bool(const std::string& folder)>;
  Visibility(std::string root, const FolderCheck& may_list)
      : root_(std::move(root)), root_key_(folder_of(root_ + "x")), may_list_(may_list) {}

  // Whether the user may see the entry at `path` (its folder is listable all the way down).
  bool entry_visible(const std::string& path) { return folder_visible(folder_of(path)); }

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
      ok = may_list_(root_);
    } else if (folder.size() > root_key_.size() && folder.starts_with(root_key_) &&
               (root_key_ == "/" || folder[root_key_.size()] == '/')) {
      ok = folder_visible(folder_of(folder)) && may_list_(folder);
    }
    cache_.emplace(folder, ok);
    return ok;
  }

  std::string root_;      // with its trailing "/"
  std::string root_key_;  // as folder_of writes it ("/" or without the trailing "/")
  const FolderCheck& may_list_;
  std::unordered_map<std::string, bool> cache_;
};

// What a user is shown of an event.
enum class Verdict { Shown, Hidden, Unjudged };

// The event lines of batches: "C", "M" or "R", a TAB and the path (created, changed, removed),
// "O" when events were lost, each batch ended by "."; paths holding a TAB, LF or CR or bytes
// that are not UTF-8 (the client's line reader refuses them) and events the check hides are
// left out. An event that could not be judged is lost to the user: its batch says "O", so the
// client looks at the volume again. Empty when nothing is left.
std::string event_lines(const std::vector<fs_watch::WatchBatch>& batches,
                        const std::function<Verdict(const fs_watch::Event&)>& verdict) {
  std::string out;
  for (const auto& batch : batches) {
    std::string lines;
    bool lost = !batch.errors.empty();
    for (const auto& e : batch.events) {
      const std::string& path = e.paths.front();
      if (unsafe_path(path) || !text::is_valid_utf8(path)) continue;
      const Verdict v = verdict(e);
      lost = lost || v == Verdict::Unjudged;
      if (v != Verdict::Shown) continue;
      const char kind = e.kind == fs_watch::EventKind::Create ? 'C' : e.kind == fs_watch::EventKind::Remove ? 'R' : 'M';
      lines += fmt::format("{}\t{}\n", kind, path);
    }
    if (lost) lines += "O\n";
    if (!lines.empty()) out += lines + ".\n";
  }
  return out;
}

// The name an open descriptor's file has now (for messages and test stand-ins, never as an
// authority); empty when it cannot be read.
std::string name_of_descriptor(int fd) {
  char buf[PATH_MAX];
  // fs-gate: system /proc/self/fd
  const ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), buf, sizeof buf);
  return n > 0 && static_cast<std::size_t>(n) < sizeof buf ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Whether `root` is exactly the mount point (with its trailing "/") of a local volume.
bool exact_drive_root(const std::string& root) {
  const auto table = mounts::read_mount_table();
  const auto mount = mounts::find_mount(table, root);
  if (!mount) return false;
  const std::string spelled = mount->mount_point == "/" ? "/" : mount->mount_point + "/";
  return spelled == root && volumes::volume_source(table, root).has_value();
}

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
  w.is_drive_root = exact_drive_root;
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
  // fs-gate: system the service's fixed root-owned folder
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return users;
  struct stat st {};
  const bool trusted =
      ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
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
  // fs-gate: system the service's fixed root-owned folder
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(AppError::io_errno(errno));
  const bool ok = write_all(fd, text) && ::fchmod(fd, 0644) == 0;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), file.c_str()) != 0) {  // fs-gate: system the service's fixed root-owned folder
    const int err = errno;
    ::unlink(temp.c_str());  // fs-gate: system the service's fixed root-owned folder
    return fail(AppError::io_errno(err));
  }
  return {};
}

Server::Server(ServerOptions options)
    : options_(std::move(options)),
      plan_(plan_descriptors(descriptor_limit())),
      rounds_(plan_.judging_rounds),
      events_(options_.work.watch_events) {
  if (!options_.peer_allowed) {
    options_.peer_allowed = [](uid_t uid) {
      for (const uid_t u : read_installed_users()) {
        if (u == uid) return true;
      }
      return false;
    };
  }
}

Result<std::unique_ptr<Server>> Server::start(ServerOptions options) {
  // A client that goes away mid-answer must end that answer, not the service.
  ::signal(SIGPIPE, SIG_IGN);
  auto addr = socket_address(options.socket_path);
  if (!addr) return fail(AppError::msg("socket path too long"));
  if (someone_listens(*addr)) return fail(AppError::msg(fmt::format("{}: in use", options.socket_path.string())));
  std::unique_ptr<Server> server(new Server(std::move(options)));
  // fs-gate: system the service's socket in /run
  ::unlink(server->options_.socket_path.c_str());  // a stale socket of an earlier run
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(AppError::io_errno(errno));
  server->listen_fd_ = fd;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      // fs-gate: system the service's socket in /run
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
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return clients_ == 0; });
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(options_.socket_path.c_str());  // fs-gate: system the service's socket in /run
  }
  for (const int fd : stop_pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

unsigned Server::connections() const {
  std::lock_guard lock(mu_);
  return clients_;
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
    if (fd >= 0) {
      admit(fd);
    } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // No descriptor for it now: the connection waits in the queue a moment, not the loop.
      pollfd stop{stop_pipe_[0], POLLIN, 0};
      (void)::poll(&stop, 1, 100);
    }
  }
}

// Who may be served, and how many connections each user holds, is settled here, before the
// connection gets a thread: a stranger's connections, and a user's beyond the cap, cost none.
void Server::admit(int fd) {
  const auto peer = user_access::peer_credentials(fd);
  if (!peer || (peer->uid != 0 && !options_.peer_allowed(peer->uid))) {
    ::close(fd);
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (peer->uid != 0 &&
        (per_user_[peer->uid] >= options_.connections_per_user || users_clients_ >= plan_.connections)) {
      (void)::send(fd, BUSY_LINE.data(), BUSY_LINE.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
      return;
    }
    if (peer->uid != 0) {
      ++per_user_[peer->uid];
      ++users_clients_;
    }
    ++clients_;
  }
  try {
    std::thread([this, fd, who = *peer] { handle_client(fd, who); }).detach();
  } catch (...) {
    ::close(fd);
    std::lock_guard lock(mu_);
    if (peer->uid != 0) {
      --per_user_[peer->uid];
      --users_clients_;
    }
    --clients_;
    cv_.notify_all();
  }
}

void Server::handle_client(int fd, const user_access::Credentials& peer) {
  set_timeout(fd, SO_SNDTIMEO, options_.write_timeout);
  try {
    answer(fd, peer, read_request(fd, options_.read_timeout));
  } catch (...) {
    // A failed request ends its connection, never the service; the cut answer is rejected.
  }
  deadlines_.disarm(fd);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  std::lock_guard lock(mu_);
  if (peer.uid != 0) {
    if (--per_user_[peer.uid] == 0) per_user_.erase(peer.uid);
    --users_clients_;
  }
  --clients_;
  cv_.notify_all();
}

bool Server::take_slot(uid_t uid) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, options_.slot_wait, [&] { return !slot_holders_.contains(uid); })) return false;
  slot_holders_.insert(uid);
  return true;
}

void Server::give_slot(uid_t uid) {
  std::lock_guard lock(mu_);
  slot_holders_.erase(uid);
  cv_.notify_all();
}

bool Server::write_within(int fd, std::string_view text, std::chrono::milliseconds limit) {
  ArmedDeadline deadline(deadlines_, fd, limit);
  return send_all(fd, text);
}

bool Server::as_peer(const user_access::Credentials& peer, const std::function<void(const FolderCheck&)>& work) {
  if (peer.uid == 0) {
    work([](const std::string&) { return true; });
    return true;
  }
  if (options_.may_list) {
    work([&](const std::string& folder) { return options_.may_list(peer.uid, folder); });
    return true;
  }
  return user_access::run_as(peer, [&] { work(user_access::may_list_folder); }).has_value();
}

// The root names a volume and the peer could list it (every folder above it included).
bool Server::may_use_root(const user_access::Credentials& peer, const std::string& root) {
  if (!options_.work.is_drive_root(root)) return false;
  bool ok = false;
  return as_peer(peer, [&](const FolderCheck& may_list) { ok = may_list(root); }) && ok;
}

void Server::answer(int fd, const user_access::Credentials& peer, std::string_view line) {
  const auto request = parse_pipe_request(line);
  if (!request) {
    (void)write_within(fd, "ERR bad request\n", options_.write_timeout);
    return;
  }
  if (std::holds_alternative<PingRequest>(*request)) {
    (void)write_within(fd, fmt::format("OK {}\n", SERVICE_VERSION), options_.write_timeout);
    return;
  }
  if (const auto* pos = std::get_if<PosRequest>(&*request)) {
    std::optional<volumes::JournalPosition> p;
    if (may_use_root(peer, pos->root)) p = options_.work.journal_position(pos->root);
    (void)write_within(fd, p ? "OK " + position_text(*p) + "\n" : "ERR unavailable\n", options_.write_timeout);
    return;
  }
  if (const auto* events = std::get_if<EventsRequest>(&*request)) return answer_events(fd, peer, *events);
  const auto* scan = std::get_if<ScanRequest>(&*request);
  const std::string& root = scan ? scan->root : std::get<UsnRequest>(*request).root;
  if (!may_use_root(peer, root)) {
    (void)write_within(fd, "ERR unavailable\n", options_.write_timeout);
    return;
  }
  if (!take_slot(peer.uid)) {
    (void)write_within(fd, BUSY_LINE, options_.write_timeout);
    return;
  }
  struct SlotRelease {
    Server* s;
    uid_t uid;
    ~SlotRelease() { s->give_slot(uid); }
  } release{this, peer.uid};
  if (scan) return answer_scan(fd, peer, *scan);
  answer_usn(fd, peer, std::get<UsnRequest>(*request));
}

void Server::answer_scan(int fd, const user_access::Credentials& peer, const ScanRequest& request) {
  std::optional<volumes::JournalPosition> position;
  std::optional<std::vector<volumes::ScanEntry>> entries;
  {
    std::unique_lock lock(scan_lock_, options_.scan_lock_wait);
    if (!lock) {
      (void)write_within(fd, BUSY_LINE, options_.write_timeout);
      return;
    }
    position = options_.work.journal_position(request.root);
    entries = options_.work.scan_entries(request.root, request.all);
  }
  // A user sees only what the user could list oneself.
  const bool judged =
      entries && as_peer(peer, [&](const FolderCheck& may_list) {
        if (peer.uid == 0) return;
        Visibility visible(request.root, may_list);
        std::erase_if(*entries, [&](const volumes::ScanEntry& e) { return !visible.entry_visible(e.path); });
      });
  if (!judged) {
    (void)write_within(fd, "ERR unavailable\n", options_.write_timeout);
    return;
  }
  ArmedDeadline deadline(deadlines_, fd, options_.answer_deadline);
  if (!send_all(fd, "OK\n")) return;
  (void)volumes::write_scan_listing(fd, position, *entries);
}

void Server::answer_usn(int fd, const user_access::Credentials& peer, const UsnRequest& request) {
  std::expected<volumes::CatchUp, volumes::CatchUpError> result;
  {
    std::unique_lock lock(scan_lock_, options_.scan_lock_wait);
    if (!lock) {
      (void)write_within(fd, BUSY_LINE, options_.write_timeout);
      return;
    }
    result = options_.work.usn_catch_up(request.root, request.journal_id, request.next_usn);
  }
  if (!result) {
    (void)write_within(fd, result.error() == volumes::CatchUpError::Lost ? "ERR lost\n" : "ERR unavailable\n",
                       options_.write_timeout);
    return;
  }
  std::string out = "OK\n" + position_text(result->position) + "\n";
  const bool judged = as_peer(peer, [&](const FolderCheck& may_list) {
    Visibility visible(request.root, may_list);
    for (const auto& change : result->changes) {
      if (unsafe_path(change.path) || (peer.uid != 0 && !visible.entry_visible(change.path))) continue;
      out += fmt::format("{}\t{}\n", change.kind == volumes::UsnChangeKind::Upsert ? 'U' : 'R', change.path);
    }
  });
  if (!judged) {
    (void)write_within(fd, "ERR unavailable\n", options_.write_timeout);
    return;
  }
  (void)write_within(fd, out + ".\n", options_.answer_deadline);
}

bool Server::with_folder_rights(const user_access::Credentials& peer,
                                const std::function<void(const FolderRights&)>& work) {
  if (options_.may_list) {
    // The stand-in judges a folder by the name its descriptor has now.
    work(FolderRights{[&](int fd) { return options_.may_list(peer.uid, name_of_descriptor(fd)); },
                      [](int) { return true; }});
    return true;
  }
  return user_access::run_as(peer, [&] {
           work(FolderRights{user_access::may_list_folder_at, user_access::may_search_folder_at});
         }).has_value();
}

std::string Server::visible_events(const user_access::Credentials& peer, const std::string& root,
                                   const std::vector<fs_watch::WatchBatch>& batches) {
  if (peer.uid == 0) return event_lines(batches, [](const fs_watch::Event&) { return Verdict::Shown; });
  // Judged afresh for each batch, as rights change, on the folders the events happened in as
  // they were when read (their handles); an event without a handle is hidden.
  std::vector<std::string_view> handles;
  {
    std::set<std::string_view> seen;
    for (const auto& batch : batches) {
      for (const auto& e : batch.events) {
        if (!e.folder_handle.empty() && seen.insert(e.folder_handle).second) handles.push_back(e.folder_handle);
      }
    }
  }
  std::set<std::string_view> shown, unjudged;
  // Round after round, each within the user's one round of descriptors: the folders that fit
  // are opened and judged, the rest wait for the next round.
  for (std::size_t at = 0; at < handles.size();) {
    const auto round = rounds_.enter(peer.uid, options_.write_timeout);
    auto folders = round ? std::make_unique<EventFolders>(root, ROUND_DESCRIPTORS) : nullptr;
    if (!folders || !folders->ready()) {
      unjudged.insert(handles.begin() + static_cast<std::ptrdiff_t>(at), handles.end());
      break;
    }
    std::vector<std::string_view> opened;
    for (const std::size_t first = at; at < handles.size(); ++at) {
      auto result = folders->open(handles[at]);
      if (result == EventFolders::Opened::NoRoom && at == first) result = EventFolders::Opened::Unjudged;
      if (result == EventFolders::Opened::NoRoom) break;
      if (result == EventFolders::Opened::Unjudged) unjudged.insert(handles[at]);
      if (result == EventFolders::Opened::Ready) opened.push_back(handles[at]);
    }
    const bool judged = with_folder_rights(peer, [&](const FolderRights& rights) {
      for (const auto h : opened) {
        if (folders->visible(h, rights)) shown.insert(h);
      }
    });
    if (!judged) unjudged.insert(opened.begin(), opened.end());
  }
  return event_lines(batches, [&](const fs_watch::Event& e) {
    if (shown.contains(e.folder_handle)) return Verdict::Shown;
    return unjudged.contains(e.folder_handle) ? Verdict::Unjudged : Verdict::Hidden;
  });
}

void Server::answer_events(int fd, const user_access::Credentials& peer, const EventsRequest& request) {
  if (!may_use_root(peer, request.root)) {
    (void)write_within(fd, "ERR unavailable\n", options_.write_timeout);
    return;
  }
  auto sub = events_.subscribe(request.root);
  if (!sub) {
    (void)write_within(fd, "ERR unavailable\n", options_.write_timeout);
    return;
  }
  if (!write_within(fd, "OK\n", options_.write_timeout)) return;
  const int keepalive = static_cast<int>(options_.events_keepalive.count());
  for (;;) {
    pollfd fds[3] = {{fd, POLLIN | POLLRDHUP, 0}, {stop_pipe_[0], POLLIN, 0}, {(*sub)->wake_fd(), POLLIN, 0}};
    const int r = ::poll(fds, 3, keepalive);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return;
    // The client hung up (or wrote: a stream takes no further request), or the service stops.
    if (fds[0].revents != 0 || fds[1].revents != 0) return;
    std::string text = ".\n";  // the keep-alive
    if (fds[2].revents != 0) {
      text = visible_events(peer, request.root, (*sub)->take());
      if (text.empty()) continue;
    }
    if (!write_within(fd, text, options_.write_timeout)) return;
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
  // The unit sets the limit; a start outside it takes what the system allows.
  (void)raise_descriptor_limit();
  auto server = Server::start(ServerOptions{});
  if (!server) {
    std::fprintf(stderr, "[service] %s\n", server.error().text().c_str());
    return 1;
  }
  int received = 0;
  while (::sigwait(&stop_signals, &received) != 0) {
  }
  // Stopping ends the process at once: a scan still being answered is abandoned with it.
  ::unlink(SERVICE_SOCKET);  // fs-gate: system the service's socket in /run
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace sorvik::service
