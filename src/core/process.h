// Process-wide values: the set-once folders fixed by setup, the name-load counter, the
// indexing job slots and the closing flag.
//
// The other process-wide state lives with its module, each behind its own lock:
//   - NAME_INDEXES, the registry of loaded name stores (names/registry.cpp): a reader-writer
//     lock over the list; each store behind its own, reached only through its guards; each
//     index's nested folders (carve-outs, and those its store still answers for) behind a third;
//   - the exclusion rules in force (excludes/excludes.cpp): a reader-writer lock, replaced whole;
//   - the parse pool of indexing jobs (indexer/parse_pool.cpp): one run at a time;
//   - the count of live parser threads (extract/parser.cpp): an atomic;
//   - the watchers' logged error batches and first-write flag (watcher/watcher_loop.cpp) and
//     their live applying threads (watcher/watch_folder.cpp): atomics;
//   - the open guard's NAS trust rule and share resolver (fileops/open_guard.cpp), installed
//     at start: one mutex;
//   - the running update threads of name-index folders, RUNNING_COLLECTORS, and their wake
//     signal, COLLECTOR_WAKE (indexer/names_collector.cpp): a mutex each;
//   - the service client's test options (service/client.cpp): a mutex;
//   - the registered folders away from their place now, MISSING_FOLDERS
//     (core/missing_folders.cpp): a mutex; and those a thread waits to come back, AWAITED
//     (indexer/folder_return.cpp): a mutex;
//   - the extraction workers (extract/worker_pool.cpp):
//     one mutex; the memory budget of extraction in force: an atomic pointer (replaced only when
//     a test sizes it again), each budget behind its own mutex (extract/memory_budget.cpp);
//     the pool's counters: atomics;
//   - the file-call helpers and the mounts remembered as not answering
//     (platform/bounded_io/bounded_io.cpp): one mutex; the network-path cache, the mount table
//     last read and the watch on it (platform/mounts/network_path.cpp): a reader-writer lock
//     and a mutex;
//   - the held data folders, their descriptors open until the process ends
//     (core/private_files.cpp): a mutex.
// Nothing else in the program is global.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

namespace sorvik {

// A value set once; reads before the set give nullopt and never block for long.
template <class T>
class SetOnce {
 public:
  // Ignored when already set; returns whether this call set it.
  bool set(T value) {
    std::lock_guard lock(mu_);
    if (set_.load(std::memory_order_relaxed)) return false;
    value_ = std::move(value);
    set_.store(true, std::memory_order_release);
    return true;
  }
  std::optional<T> get() const {
    if (!set_.load(std::memory_order_acquire)) return std::nullopt;
    return value_;  // never written again after set_ is true
  }
  bool is_set() const { return set_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mu_;
  std::atomic<bool> set_{false};
  T value_{};
};

// The application data folder ($XDG_DATA_HOME/app.sorvik), set by setup: the road to it
// through its held descriptor (private_files::hold_data_folder), which every writer uses;
// private_files::shown_path gives its name.
extern SetOnce<std::filesystem::path> APP_DATA_DIR;
// The exclusion module's copy of the data folder.
extern SetOnce<std::filesystem::path> EXCLUDES_DATA_DIR;
// The folder of the name-store files ("names" in the data folder).
extern SetOnce<std::filesystem::path> NAMES_DIR;

// Start-up loads of name stores still running; name searches wait while it is above zero.
extern std::atomic<std::uint64_t> NAMES_LOADING;
// Set once a name search gave up waiting; no later search waits again.
extern std::atomic<bool> NAMES_WAIT_EXPIRED;

// One indexing or verification job at a time.
extern std::atomic<bool> INDEX_JOB_RUNNING;
extern std::atomic<bool> INDEX_JOB_CANCEL;
extern std::atomic<std::int64_t> INDEX_JOB_FOLDER;

// The close sequence runs at most once; never cleared.
extern std::atomic<bool> CLOSING;
// The panic report is installed at most once.
extern std::atomic<bool> PANIC_HOOK_SET;

// Lowers NAMES_LOADING exactly once, when released or destroyed (also when a task is dropped
// before it ran).
class NamesLoadingTicket {
 public:
  NamesLoadingTicket() = default;
  static NamesLoadingTicket raise() {
    NAMES_LOADING.fetch_add(1);
    NamesLoadingTicket t;
    t.held_ = true;
    return t;
  }
  NamesLoadingTicket(NamesLoadingTicket&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  NamesLoadingTicket& operator=(NamesLoadingTicket&& o) noexcept {
    if (this != &o) {
      release();
      held_ = std::exchange(o.held_, false);
    }
    return *this;
  }
  NamesLoadingTicket(const NamesLoadingTicket&) = delete;
  NamesLoadingTicket& operator=(const NamesLoadingTicket&) = delete;
  ~NamesLoadingTicket() { release(); }
  void release() {
    if (std::exchange(held_, false)) NAMES_LOADING.fetch_sub(1);
  }

 private:
  bool held_ = false;
};

}  // namespace sorvik
