// The recursive inotify watcher and its debouncer.
#include "platform/fs_watch/tree_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "paths/paths.h"
#include "platform/bounded_io/listing.h"
#include "platform/fs_watch/debouncer.h"
#include "platform/mounts/mount_changes.h"

namespace sorvik::fs_watch {

namespace {

using Steady = std::chrono::steady_clock;

constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;

const char* kLimitText = "inotify watch limit reached (fs.inotify.max_user_watches)";

// The test seam of set_watch_limit_for_testing: 0 when unset, else the limit plus one.
std::atomic<std::size_t> WATCH_LIMIT_PLUS_ONE{0};

// inotify_add_watch, failing with ENOSPC past a test limit.
int add_watch(int fd, const char* path, std::uint32_t mask, std::size_t held) {
  const std::size_t plus_one = WATCH_LIMIT_PLUS_ONE.load();
  if (plus_one != 0 && held >= plus_one - 1) {
    errno = ENOSPC;
    return -1;
  }
  return ::inotify_add_watch(fd, path, mask);  // fs-gate: local add_tree's folders (judged there)
}

std::string system_text(int err) {
  if (err == ENOSPC) return kLimitText;
  if (err == EMFILE) return "too many inotify instances (fs.inotify.max_user_instances)";
  return std::strerror(err);
}

// A folder to be read, and whether it is the watched root (the only one whose link is followed).
struct Pending {
  std::string path;
  bool is_root = false;
};

bool is_directory_entry(int dir_fd, const dirent& d) {
  if (d.d_type == DT_DIR) return true;
  if (d.d_type != DT_UNKNOWN) return false;
  struct stat st{};
  // fs-gate: local an entry of a folder add_tree entered, not a share's mount point (it asks first)
  return ::fstatat(dir_fd, d.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void set_watch_limit_for_testing(std::optional<std::size_t> limit) {
  WATCH_LIMIT_PLUS_ONE.store(limit ? *limit + 1 : 0);
}

struct TreeWatcher::Impl {
  Sink sink;
  Settings settings;
  int inotify_fd = -1;
  int stop_fd = -1;
  std::thread thread;
  std::atomic<std::size_t> watched{0};

  // Owned by the thread once it runs (by watch() before that).
  std::string root;
  int root_wd = -1;
  std::unordered_map<int, std::string> folders;  // watch descriptor -> folder path
  Debouncer debouncer;
  std::optional<bounded_io::StallableMounts> shares;  // see shares_in_tree
  mounts::MountTableChanges mount_changes;

  explicit Impl(const Settings& s) : settings(s), debouncer(s) {}

  ~Impl() {
    if (thread.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(stop_fd, &one, sizeof one);
      thread.join();
    }
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  bool stopping() const {
    pollfd p{stop_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  bool skipped(std::string_view parent, std::string_view name) const {
    return settings.skip_folder && settings.skip_folder(parent, name);
  }

  // The shares mounted in the tree, read again when the mount table changed.
  const bounded_io::StallableMounts& shares_in_tree(const std::string& top) {
    if (!shares || mount_changes.changed()) shares = bounded_io::StallableMounts::for_walk(root.empty() ? top : root);
    return *shares;
  }

  void note(EventKind kind, const std::string& path, Steady::time_point now) { debouncer.note(kind, path, now); }

  // Watches a folder and everything below it. With `scan`, every entry found is noted as
  // created: it may have appeared before its folder's watch did. `initial` makes the watch
  // limit (and a root that cannot be watched) an error of the whole registration.
  //
  // A share mounted inside the tree is not entered: a call there may wait without end on a
  // server that went away, and inotify sees only what this machine changes there anyway.
  Status add_tree(const std::string& top, bool is_root, bool scan, bool initial) {
    std::vector<Pending> stack{{top, is_root}};
    const auto now = Steady::now();
    const bounded_io::StallableMounts& stallable = shares_in_tree(top);
    // A root on a share is polled, never watched (watch_folder sends none here): refused, so
    // that nothing below asks it.
    if (is_root && stallable.holds(top)) return fail(AppError::msg(fmt::format("a share is not watched: {}", top)));
    while (!stack.empty()) {
      if (!initial && stopping()) return {};
      Pending dir = std::move(stack.back());
      stack.pop_back();
      if (!dir.is_root && stallable.holds(dir.path)) continue;
      const int wd =
          add_watch(inotify_fd, dir.path.c_str(), kMask | (dir.is_root ? 0u : IN_DONT_FOLLOW), folders.size());
      if (wd < 0) {
        const int err = errno;
        if (err == ENOSPC) {
          if (initial) return fail(AppError::msg(kLimitText));
          debouncer.error({WatchError::Kind::WatchLimit, fmt::format("{}: {}", kLimitText, dir.path)});
          continue;
        }
        if (dir.is_root) return fail(AppError::msg(fmt::format("{}: {}", system_text(err), dir.path)));
        continue;  // vanished or unreadable meanwhile
      }
      if (dir.is_root) root_wd = wd;
      folders[wd] = dir.path;
      // fs-gate: local StallableMounts put every folder this loop enters off the shares
      const int fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (dir.is_root ? 0 : O_NOFOLLOW));
      if (fd < 0) continue;
      DIR* d = ::fdopendir(fd);
      if (!d) {
        ::close(fd);
        continue;
      }
      while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        std::string child = paths::join(dir.path, e->d_name);
        if (scan) note(EventKind::Create, child, now);
        if (stallable.holds(child)) continue;  // its own type would be asked of the share
        if (is_directory_entry(::dirfd(d), *e) && !skipped(dir.path, e->d_name)) {
          stack.push_back({std::move(child), false});
        }
      }
      ::closedir(d);
    }
    watched.store(folders.size());
    return {};
  }

  // Forgets the watches of a folder that left the tree and of everything below it.
  void remove_tree(const std::string& top) {
    for (auto it = folders.begin(); it != folders.end();) {
      if (it->second == top || paths::path_is_within(it->second, top)) {
        ::inotify_rm_watch(inotify_fd, it->first);
        it = folders.erase(it);
      } else {
        ++it;
      }
    }
    watched.store(folders.size());
  }

  void handle(const inotify_event& ev, Steady::time_point now) {
    if (ev.mask & IN_Q_OVERFLOW) {
      debouncer.error({WatchError::Kind::Overflow, "inotify event queue overflowed"});
      return;
    }
    const auto it = folders.find(ev.wd);
    if (it == folders.end()) return;
    if (ev.mask & IN_IGNORED) {
      folders.erase(it);
      watched.store(folders.size());
      return;
    }
    // A folder's own notifications repeat what its parent reports, except that the root went.
    if (ev.len == 0 || ev.name[0] == '\0') {
      if ((ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) && ev.wd == root_wd) note(EventKind::Remove, root, now);
      return;
    }
    const std::string full = paths::join(it->second, ev.name);
    const bool is_dir = (ev.mask & IN_ISDIR) != 0;
    if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
      note(EventKind::Create, full, now);
      if (is_dir && !skipped(it->second, ev.name)) {
        (void)add_tree(full, false, settings.report_found, /*initial=*/false);
      }
    } else if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) {
      note(EventKind::Remove, full, now);
      if (is_dir) remove_tree(full);
    } else if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) {
      note(EventKind::Modify, full, now);
    }
  }

  void read_events() {
    alignas(inotify_event) char buf[65536];
    for (;;) {
      const ssize_t n = ::read(inotify_fd, buf, sizeof buf);
      if (n <= 0) return;  // EAGAIN: drained
      const auto now = Steady::now();
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        handle(*ev, now);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }

  void deliver(WatchBatch batch) {
    try {
      sink(std::move(batch));
    } catch (...) {
    }
  }

  void run() {
    run_source_loop(inotify_fd, stop_fd, settings.tick, debouncer, [this] { read_events(); },
                    [this](WatchBatch b) { deliver(std::move(b)); });
  }
};

TreeWatcher::TreeWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TreeWatcher::~TreeWatcher() = default;

Result<std::unique_ptr<TreeWatcher>> TreeWatcher::create(Sink sink, Settings settings) {
  auto impl = std::make_unique<Impl>(settings);
  impl->sink = std::move(sink);
  impl->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->inotify_fd < 0) return fail(AppError::msg(system_text(errno)));
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->stop_fd < 0) return fail(AppError::msg(system_text(errno)));
  return std::unique_ptr<TreeWatcher>(new TreeWatcher(std::move(impl)));
}

Status TreeWatcher::watch(const std::string& root) {
  Impl& w = *impl_;
  if (w.thread.joinable()) return fail(AppError::msg("already watching"));
  w.root = root;
  if (auto st = w.add_tree(root, /*is_root=*/true, /*scan=*/false, /*initial=*/true); !st) return st;
  try {
    w.thread = std::thread([&w] { w.run(); });
  } catch (const std::exception& e) {
    return fail(AppError::msg(e.what()));
  }
  return {};
}

std::size_t TreeWatcher::watched_count() const { return impl_->watched.load(); }

}  // namespace sorvik::fs_watch
