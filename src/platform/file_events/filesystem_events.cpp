// fanotify on a whole file system, resolved to paths below one mount.
#include "platform/file_events/filesystem_events.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "paths/paths.h"
#include "platform/bounded_io/listing.h"
#include "platform/fs_watch/debouncer.h"
#include "platform/mounts/mount_changes.h"
#include "platform/mounts/stall_rule.h"

namespace sorvik::file_events {

namespace {

using fs_watch::EventKind;
using Steady = std::chrono::steady_clock;

// FAN_MODIFY as well: a changed modification time alone (utimensat of mtime) and writes to a
// file kept open report nothing else. Repeated writes to one file merge in the kernel's queue.
constexpr std::uint64_t kMask =
    FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO | FAN_ATTRIB | FAN_MODIFY | FAN_CLOSE_WRITE | FAN_ONDIR;

// A descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

std::optional<EventKind> kind_of(std::uint64_t mask) {
  if (mask & (FAN_CREATE | FAN_MOVED_TO)) return EventKind::Create;
  if (mask & (FAN_DELETE | FAN_MOVED_FROM)) return EventKind::Remove;
  if (mask & (FAN_ATTRIB | FAN_MODIFY | FAN_CLOSE_WRITE)) return EventKind::Modify;
  return std::nullopt;
}

bool same_fsid(const __kernel_fsid_t& a, const fsid_t& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

struct FilesystemEvents::Impl {
  fs_watch::TreeWatcher::Sink sink;
  fs_watch::Settings settings;
  fs_watch::Debouncer debouncer;
  std::string root;  // without its trailing separator, "/" itself kept
  // The root, open only while events are read: a descriptor held for good would keep the
  // volume busy, and the user could not unmount it.
  int mount_fd = -1;
  int fan_fd = -1;
  int stop_fd = -1;
  fsid_t fsid{};
  std::thread thread;
  // The shares mounted below the root, read again when the mount table changed (the reading
  // thread's alone): an event's folder there is hidden by the share, which is never asked.
  std::optional<bounded_io::StallableMounts> shares;
  mounts::MountTableChanges mount_changes;

  explicit Impl(const fs_watch::Settings& s) : settings(s), debouncer(s) {}

  ~Impl() {
    if (thread.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(stop_fd, &one, sizeof one);
      thread.join();
    }
    for (const int fd : {fan_fd, mount_fd, stop_fd}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // The path of an opened folder, when it is reachable below the root through the root's own
  // mount: the path must lie under the root and show that very folder.
  std::optional<std::string> folder_path(const Fd& dir) {
    if (dir.fd < 0) return std::nullopt;  // gone meanwhile
    struct stat held {};
    if (::fstat(dir.fd, &held) != 0 || held.st_nlink == 0) return std::nullopt;
    char buf[PATH_MAX];
    // fs-gate: system /proc/self/fd
    const ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", dir.fd).c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
    std::string path(buf, static_cast<std::size_t>(n));
    if (!paths::path_is_within(path, root) || shares_below_root().holds(path)) return std::nullopt;
    struct stat seen {};
    // fs-gate: local below the root and off every share mounted there (judged just above)
    if (::lstat(path.c_str(), &seen) != 0 || seen.st_dev != held.st_dev || seen.st_ino != held.st_ino) {
      return std::nullopt;  // another mount hides it, or it moved while we looked
    }
    return path;
  }

  // One event's information records: the folder with the entry's name.
  void handle(const fanotify_event_metadata& meta, const char* records, const char* end, Steady::time_point now) {
    if (meta.mask & FAN_Q_OVERFLOW) {
      debouncer.error({fs_watch::WatchError::Kind::Overflow, "fanotify event queue overflowed"});
      return;
    }
    const auto kind = kind_of(meta.mask);
    if (!kind) return;
    const char* p = records;
    while (p + sizeof(fanotify_event_info_header) <= end) {
      const auto* hdr = reinterpret_cast<const fanotify_event_info_header*>(p);
      if (hdr->len < sizeof *hdr || p + hdr->len > end) return;  // malformed: stop reading this event
      if (hdr->info_type == FAN_EVENT_INFO_TYPE_DFID_NAME) handle_record(p, p + hdr->len, *kind, now);
      p += hdr->len;
    }
  }

  // Each event keeps the handle of the folder holding its entry (for an event about a folder
  // itself, the handle of the folder above it), so a consumer can judge that very folder later.
  void handle_record(const char* begin, const char* end, EventKind kind, Steady::time_point now) {
    const auto* info = reinterpret_cast<const fanotify_event_info_fid*>(begin);
    if (!same_fsid(info->fsid, fsid)) return;
    const char* h = begin + sizeof(fanotify_event_info_fid);
    if (h + sizeof(file_handle) > end) return;
    auto* handle = reinterpret_cast<file_handle*>(const_cast<char*>(h));
    const char* name = h + sizeof(file_handle) + handle->handle_bytes;
    if (name >= end) return;
    const std::string_view entry(name, ::strnlen(name, static_cast<std::size_t>(end - name)));
    // fs-gate: local an event's folder on the root's own file system (its fsid checked above)
    const Fd opened(::open_by_handle_at(mount_fd, handle, O_PATH | O_CLOEXEC));
    if (opened.fd < 0 && errno != ESTALE && errno != ENOENT) {
      // The folder may well be there, but no descriptor could be had for it (the process is
      // at its limit): the event is lost, and said to be, so the consumer looks again.
      debouncer.error({fs_watch::WatchError::Kind::Overflow, "no descriptor for an event's folder"});
      return;
    }
    const auto dir = folder_path(opened);
    if (!dir) return;
    if (entry.empty() || entry == ".") {
      debouncer.note(EventKind::Modify, *dir, now, handle_at(opened.fd, ".."));
      return;
    }
    const std::string_view held(h, sizeof(file_handle) + handle->handle_bytes);
    debouncer.note(kind, paths::join(*dir, entry), now, held);
  }

  const bounded_io::StallableMounts& shares_below_root() {
    if (!shares || mount_changes.changed()) shares = bounded_io::StallableMounts::for_walk(root);
    return *shares;
  }

  // The handle (header included) of what `name` names in an opened folder; empty on failure.
  static std::string handle_at(int dir_fd, const char* name) {
    std::vector<char> bytes(sizeof(file_handle) + MAX_HANDLE_SZ);
    auto* h = reinterpret_cast<file_handle*>(bytes.data());
    h->handle_bytes = MAX_HANDLE_SZ;
    int mount_id = 0;
    // fs-gate: local a folder of the root's own file system, found by its handle ("..")
    if (::name_to_handle_at(dir_fd, name, h, &mount_id, 0) != 0) return {};
    return std::string(bytes.data(), sizeof(file_handle) + h->handle_bytes);
  }

  // The root is opened for each read (handles need a full descriptor), unless a share lies over
  // it now (the volume went and a share took its place): the events are then read without a
  // folder to resolve them by, as when the root is gone, and so reported lost.
  void read_events() {
    const bool share_over_root = mounts::mount_that_may_stall(root).has_value();
    // fs-gate: local mount_that_may_stall found no share on the way just above
    const Fd at(share_over_root ? -1 : ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    mount_fd = at.fd;
    read_open_events();
    mount_fd = -1;
  }

  void read_open_events() {
    alignas(fanotify_event_metadata) char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fan_fd, buf, sizeof buf);
      if (n <= 0) return;  // EAGAIN: drained
      const auto now = Steady::now();
      const char* end = buf + n;
      for (const char* p = buf; p + sizeof(fanotify_event_metadata) <= end;) {
        // Copied out: events are only 4-byte aligned, the metadata wants 8.
        fanotify_event_metadata meta;
        std::memcpy(&meta, p, sizeof meta);
        if (meta.event_len < sizeof meta || p + meta.event_len > end) break;
        handle(meta, p + meta.metadata_len, p + meta.event_len, now);
        if (meta.fd >= 0) ::close(meta.fd);
        p += meta.event_len;
      }
    }
  }

  void deliver(fs_watch::WatchBatch batch) {
    try {
      sink(std::move(batch));
    } catch (...) {
    }
  }

  Status open(const std::string& path) {
    root = path == "/" ? path : paths::trim_trailing_separators(path);
    // A drive on a share is polled, never followed by events (its calls could wait without end).
    if (mounts::mount_that_may_stall(root)) return fail(AppError::msg(fmt::format("a share is not watched: {}", root)));
    // fs-gate: local mount_that_may_stall found no share on the way just above
    mount_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (mount_fd < 0) return fail(AppError::msg(fmt::format("{}: {}", std::strerror(errno), root)));
    struct statfs sfs {};
    if (::fstatfs(mount_fd, &sfs) != 0) return fail(AppError::msg(std::strerror(errno)));
    fsid = sfs.f_fsid;
    fan_fd = ::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME,
                             O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (fan_fd < 0) return fail(AppError::msg(fmt::format("fanotify: {}", std::strerror(errno))));
    // fs-gate: local the root's descriptor (no path)
    if (::fanotify_mark(fan_fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kMask, mount_fd, nullptr) != 0) {
      return fail(AppError::msg(fmt::format("fanotify: {}", std::strerror(errno))));
    }
    stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd < 0) return fail(AppError::msg(std::strerror(errno)));
    return {};
  }

  // Opening handles needs its own right: a root that cannot be resolved would give no events.
  Status check_handles() const {
    file_handle probe{};
    int mount_id = 0;
    // fs-gate: local the root's descriptor (no path); learns the size
    ::name_to_handle_at(mount_fd, "", &probe, &mount_id, AT_EMPTY_PATH);
    std::vector<char> bytes(sizeof(file_handle) + probe.handle_bytes);
    auto* handle = reinterpret_cast<file_handle*>(bytes.data());
    handle->handle_bytes = probe.handle_bytes;
    // fs-gate: local the root's descriptor (no path)
    if (::name_to_handle_at(mount_fd, "", handle, &mount_id, AT_EMPTY_PATH) != 0) {
      return fail(AppError::msg(fmt::format("fanotify: file handles: {}", std::strerror(errno))));
    }
    // fs-gate: local the root's own file system (judged in open)
    const Fd opened(::open_by_handle_at(mount_fd, handle, O_PATH | O_CLOEXEC));
    if (opened.fd < 0) return fail(AppError::msg(fmt::format("fanotify: file handles: {}", std::strerror(errno))));
    return {};
  }
};

FilesystemEvents::FilesystemEvents(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FilesystemEvents::~FilesystemEvents() = default;

Result<std::unique_ptr<FilesystemEvents>> FilesystemEvents::watch(const std::string& root,
                                                                  fs_watch::TreeWatcher::Sink sink,
                                                                  const fs_watch::Settings& settings) {
  auto impl = std::make_unique<Impl>(settings);
  impl->sink = std::move(sink);
  if (auto st = impl->open(root); !st) return fail(st.error());
  if (auto st = impl->check_handles(); !st) return fail(st.error());
  ::close(impl->mount_fd);
  impl->mount_fd = -1;
  Impl& w = *impl;
  try {
    w.thread = std::thread([&w] {
      fs_watch::run_source_loop(
          w.fan_fd, w.stop_fd, w.settings.tick, w.debouncer, [&w] { w.read_events(); },
          [&w](fs_watch::WatchBatch b) { w.deliver(std::move(b)); });
    });
  } catch (const std::exception& e) {
    return fail(AppError::msg(e.what()));
  }
  return std::unique_ptr<FilesystemEvents>(new FilesystemEvents(std::move(impl)));
}

}  // namespace sorvik::file_events
