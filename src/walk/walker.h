// The parallel directory walker: a pool of its own threads reads folders with openat and
// readdir, never follows symbolic links (a link is listed, not entered), hands the children
// of every folder to a filter before any of them is yielded or entered, and streams the
// surviving entries to one consumer through a bounded queue. The pool lives as long as the
// Walk; destroying the Walk stops and joins it.
//
// No thread of the walk waits on a mount that may stall: a folder on such a mount, or holding
// one, is listed through the bounded listing (platform/bounded_io/listing.h), and the root's
// own metadata through a bounded call. A folder whose mount stops answering becomes an error
// entry that says so, and the walk goes on with the rest. A cancel test, when given, stops the
// walk within a few tenths of a second, also while a listing or the consumer waits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "files/file_meta.h"
#include "platform/bounded_io/listing.h"

namespace sorvik::walk {

// One entry met by the walk, or an error entry.
struct DirEntry {
  std::string path;       // the parent's path joined with the name; the root as given
  std::string name;       // the last component ("" for a root given as "/")
  std::size_t depth = 0;  // 0 for the root
  bool is_dir = false;    // a directory (a symbolic link never is)
  bool is_symlink = false;
  // Set for an error entry: the folder at path (or the root) could not be read.
  std::optional<std::string> error;
  bool no_answer = false;  // the error is that its mount did not answer (the text says so too)
  // The entry's own metadata (lstat), read by the walker for every yielded entry; an error
  // when it could not be read (the entry vanished, no permission).
  Result<files::FileMeta> meta = files::FileMeta{};
};

// Removes, in place, the children of one folder that are neither to be yielded nor entered.
using ChildFilter = std::function<void(std::vector<DirEntry>& children)>;

struct WalkSettings {
  std::string root;
  ChildFilter filter;  // may be empty: keep everything
  std::size_t threads = 8;
  std::string thread_prefix = "qx-walk-";  // thread i is named prefix + i
  bool background = true;                  // run the pool threads at background priority
  std::size_t queue_capacity = 16'384;     // yielded entries waiting for the consumer
  std::function<bool()> cancelled;         // may be empty; true: the walk stops (as cancel())
};

class Walk {
 public:
  explicit Walk(WalkSettings settings);
  ~Walk();
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  // The next entry; false once the walk is over (or cancelled). The root comes first, not
  // filtered: a filter never removes the walk's own root.
  bool next(DirEntry& out);
  // Up to max entries at once (fewer only at the end); 0 once the walk is over.
  std::size_t next_batch(std::vector<DirEntry>& out, std::size_t max);
  // Stops reading; entries already queued are dropped.
  void cancel();
  // True once the walk was stopped by cancel() or by its cancel test.
  bool was_cancelled() const { return stop_.load(); }

 private:
  struct Task {
    std::string path;
    std::size_t depth;
    // The mount point of a share met in a local folder: its own entry is yielded with its
    // children, from its listing, so the walk asks the share nothing outside the listing.
    bool with_entry = false;
  };
  void worker(std::size_t index);
  void read_folder(const Task& task, bounded_io::Lister& lister);
  // The children of a folder listed through the helper; false when the walk stopped meanwhile.
  // `self` receives the folder's own entry when the task yields it.
  bool list_through_helper(const Task& task, bounded_io::Lister& lister, std::vector<DirEntry>& children,
                           std::optional<DirEntry>& self, std::optional<std::string>& read_error, bool& no_answer);
  // Queues the children that are folders (not links), and `extra`; false when the walk stopped.
  bool queue_subfolders(const Task& task, const std::vector<DirEntry>& children, std::vector<Task> extra = {});
  // Waits on out_cv_ until `ready`, looking at the cancel test meanwhile.
  template <class Ready>
  void wait_for_output(std::unique_lock<std::mutex>& lock, Ready ready);
  bool cancel_asked() const { return settings_.cancelled && settings_.cancelled(); }
  bool push_output(std::vector<DirEntry>& entries);
  void finish_task();
  void start_root();

  WalkSettings settings_;
  bounded_io::StallableMounts stallable_;  // set before the threads start; read-only after
  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  std::vector<Task> tasks_;  // LIFO: depth first keeps the frontier small
  std::size_t active_ = 0;   // tasks queued or being read
  std::atomic<bool> stop_{false};
  bool stopped() const { return stop_.load(); }

  std::mutex out_mu_;
  std::condition_variable out_cv_;       // consumer waits for entries
  std::condition_variable out_room_cv_;  // workers wait for room
  std::deque<DirEntry> out_;
  bool finished_ = false;

  std::vector<std::thread> threads_;
};

}  // namespace sorvik::walk
