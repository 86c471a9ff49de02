// The one-pass scan of a local file system other than NTFS: worker threads read folders with
// getdents64 and stat their entries with statx, never leaving the volume and never following a
// link; the calling thread reports progress and then builds the store from the folder results.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "excludes/excludes.h"
#include "excludes/skip_dirs.h"
#include "files/hidden.h"
#include "names/finish.h"
#include "paths/paths.h"
#include "volumes/volume_lookup.h"
#include "volumes/volumes.h"

namespace sorvik::volumes {
namespace {

constexpr auto kProgressEvery = std::chrono::milliseconds(200);
constexpr std::size_t kDentsBuffer = 64 * 1024;
constexpr std::uint32_t NO_DIR = 0xFFFFFFFFu;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct Child {
  std::uint32_t name_off = 0;
  std::uint16_t name_len = 0;
  bool is_dir = false;
  bool listed = true;
  std::uint32_t dir = NO_DIR;  // the child's own folder result, when it is walked
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::int64_t ctime = 0;
};

// What one folder gave: its children, their names in one text.
struct DirResult {
  std::string path;  // relative to the root ("" for the root), for opening
  std::string names;
  std::vector<Child> children;
};

struct WalkOptions {
  bool skip_hidden = false;
  bool include_all = false;
  bool ntfs_attributes = false;  // an NTFS mount: its drivers show the hidden and system bits
  std::string top;               // the walked folder's absolute path, for the skip rule by place
};

// The hidden or system attribute of an entry on an NTFS mount, read through the open folder.
bool ntfs_hidden_or_system(int dir_fd, const char* name) {
  // fs-gate: local a drive's own scan: scan_tree admits only a volume volume_source judged local
  const auto attributes = files::ntfs_attributes("/proc/self/fd/" + std::to_string(dir_fd) + "/" + name);
  return attributes && files::hidden_or_system(*attributes);
}

// Shared state of one walk.
class Walk {
 public:
  Walk(int root_fd, std::uint64_t root_dev_major, std::uint64_t root_dev_minor, WalkOptions options)
      : root_fd_(root_fd), major_(root_dev_major), minor_(root_dev_minor), options_(options) {}

  void run(unsigned threads, const ScanProgress& progress) {
    add_dir("");
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < threads; ++i) workers.emplace_back([this] { work(); });
    {
      std::unique_lock lock(mutex_);
      while (!(queue_.empty() && busy_ == 0)) {
        if (progress) {
          lock.unlock();
          progress(found_.load(), 0);
          lock.lock();
        }
        done_cv_.wait_for(lock, kProgressEvery);
      }
      finished_ = true;
    }
    work_cv_.notify_all();
    for (auto& t : workers) t.join();
  }

  bool failed() const { return failed_; }
  std::deque<std::unique_ptr<DirResult>>& dirs() { return dirs_; }

 private:
  std::uint32_t add_dir(std::string path) {
    std::lock_guard lock(mutex_);
    const auto id = static_cast<std::uint32_t>(dirs_.size());
    dirs_.push_back(std::make_unique<DirResult>());
    dirs_.back()->path = std::move(path);
    queue_.push_back(id);
    work_cv_.notify_one();
    return id;
  }

  void work() {
    for (;;) {
      std::uint32_t id = 0;
      DirResult* dir = nullptr;
      {
        std::unique_lock lock(mutex_);
        work_cv_.wait(lock, [&] { return !queue_.empty() || finished_; });
        if (queue_.empty()) return;
        id = queue_.back();  // newest first: depth-first order keeps the dentry cache warm
        queue_.pop_back();
        dir = dirs_[id].get();
        ++busy_;
      }
      try {
        read_dir(*dir);
      } catch (...) {
        failed_ = true;
      }
      std::lock_guard lock(mutex_);
      --busy_;
      if (queue_.empty() && busy_ == 0) done_cv_.notify_all();
    }
  }

  // Opens a folder below the root without following a link in any component and without
  // leaving the root's mount.
  int open_dir(const std::string& rel) const {
    if (rel.empty()) return ::fcntl(root_fd_, F_DUPFD_CLOEXEC, 0);
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
    // fs-gate: local a drive's own scan: scan_tree admits only a volume volume_source judged local
    const long fd = ::syscall(SYS_openat2, root_fd_, rel.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    // fs-gate: local a drive's own scan: scan_tree admits only a volume volume_source judged local
    return ::openat(root_fd_, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }

  void read_dir(DirResult& dir) {
    Fd fd(open_dir(dir.path));
    if (fd.get() < 0) return;  // unreadable folder: listed, nothing below it
    std::vector<char> buf(kDentsBuffer);
    for (;;) {
      const long n = ::syscall(SYS_getdents64, fd.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (long pos = 0; pos < n;) {
        const auto* d = reinterpret_cast<const dirent64*>(buf.data() + pos);
        if (d->d_reclen == 0) break;
        pos += d->d_reclen;
        add_child(dir, fd.get(), d->d_name);
      }
    }
  }

  void add_child(DirResult& dir, int dir_fd, const char* name_z) {
    const std::string_view name(name_z);
    if (name == "." || name == ".." || name.size() > names::kMaxNameBytes) return;
    const bool dot = files::is_hidden_name(name);
    if (options_.skip_hidden && dot) return;
    struct statx st {};
    const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC;
    // fs-gate: local a drive's own scan: scan_tree admits only a volume volume_source judged local
    if (::statx(dir_fd, name_z, flags, STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_BTIME, &st) != 0) return;
    const bool is_dir = S_ISDIR(st.stx_mode);
    if (is_dir && !options_.include_all &&
        excludes::is_skip_folder_lazy(name, [&] { return paths::join(options_.top, dir.path); })) {
      return;
    }
    if (options_.skip_hidden && options_.ntfs_attributes && ntfs_hidden_or_system(dir_fd, name_z)) return;
    Child c;
    c.name_off = static_cast<std::uint32_t>(dir.names.size());
    c.name_len = static_cast<std::uint16_t>(name.size());
    c.is_dir = is_dir;
    c.listed = options_.include_all || !dot;
    c.size = is_dir ? 0 : st.stx_size;
    c.mtime = st.stx_mtime.tv_sec;
    c.ctime = (st.stx_mask & STATX_BTIME) ? st.stx_btime.tv_sec : 0;
    dir.names.append(name);
    const bool mount_root = (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (st.stx_attributes & STATX_ATTR_MOUNT_ROOT);
    const bool same_volume = st.stx_dev_major == major_ && st.stx_dev_minor == minor_;
    if (is_dir && !mount_root && same_volume) {
      std::string rel = dir.path.empty() ? std::string(name) : dir.path + "/" + std::string(name);
      c.dir = add_dir(std::move(rel));
    }
    dir.children.push_back(c);
    found_.fetch_add(1, std::memory_order_relaxed);
  }

  const int root_fd_;
  const std::uint64_t major_;
  const std::uint64_t minor_;
  const WalkOptions options_;

  std::mutex mutex_;  // guards dirs_ (the list, not a folder's contents), queue_, busy_, finished_
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<std::unique_ptr<DirResult>> dirs_;
  std::vector<std::uint32_t> queue_;
  unsigned busy_ = 0;
  bool finished_ = false;
  std::atomic<std::uint64_t> found_{0};
  std::atomic<bool> failed_{false};
};

// The store of the walked folders, each folder's children after the folder itself.
names::NameStore build_store(const std::string& root, std::deque<std::unique_ptr<DirResult>>& dirs) {
  std::size_t total = 0;
  for (const auto& d : dirs) total += d->children.size();
  names::NameStore store(root, total);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack{{0, names::NO_ENTRY}};  // (folder, its entry)
  while (!stack.empty()) {
    const auto [id, entry] = stack.back();
    stack.pop_back();
    DirResult& d = *dirs[id];
    for (const Child& c : d.children) {
      names::NewNameEntry e;
      e.name = std::string_view(d.names).substr(c.name_off, c.name_len);
      e.size = static_cast<std::int64_t>(std::min<std::uint64_t>(c.size, INT64_MAX));
      e.mtime = c.mtime;
      e.ctime = c.ctime;
      e.parent = entry;
      e.is_dir = c.is_dir;
      e.listed = c.listed;
      const std::uint32_t k = names::append_entry(store, e);
      if (c.dir != NO_DIR) stack.emplace_back(c.dir, k);
    }
    // A folder's results are dropped as soon as its entries are in the store.
    std::string().swap(d.names);
    std::vector<Child>().swap(d.children);
  }
  return store;
}

unsigned walker_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n == 0 ? 4u : n, 2u, 16u);
}

}  // namespace

std::optional<names::NameStore> scan_tree_folder(const std::string& folder, const std::string& root_text,
                                                 const ScanOptions& options) {
  try {
    // fs-gate: local a drive's own scan: scan_tree admits only a volume volume_source judged local
    Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.get() < 0) return std::nullopt;
    struct statx st {};
    // fs-gate: local a drive's own scan: scan_tree admits only a volume volume_source judged local
    if (::statx(root.get(), "", AT_EMPTY_PATH, STATX_TYPE, &st) != 0) return std::nullopt;
    const auto volume = volume_holding(folder);
    const bool ntfs = volume && volume->kind == VolumeKind::Ntfs;
    Walk walk(root.get(), st.stx_dev_major, st.stx_dev_minor, {options.skip_hidden, options.include_all, ntfs, folder});
    walk.run(options.threads != 0 ? options.threads : walker_threads(), options.progress);
    if (walk.failed()) return std::nullopt;
    names::NameStore store = build_store(root_text, walk.dirs());
    const auto rules = excludes::current_excludes();
    if (!rules->folders.empty() || !rules->patterns.empty()) {
      names::apply_excludes(store, [&](std::string_view full) { return excludes::is_excluded(*rules, root_text, full); });
    }
    names::build_tree_links(store);
    return store;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<names::NameStore> scan_tree(const std::string& root, bool skip_hidden, bool include_all,
                                          const ScanProgress& progress) {
  const auto source = volume_source(root);
  if (!source) return std::nullopt;
  ScanOptions options;
  options.skip_hidden = skip_hidden;
  options.include_all = include_all;
  options.progress = progress;
  return scan_tree_folder(source->mount_point, source->mount_point, options);
}

}  // namespace sorvik::volumes
