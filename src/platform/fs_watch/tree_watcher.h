// A recursive, debounced file-system watcher on inotify: one watch per folder of a tree, new
// folders watched and scanned as they appear (so nothing created inside them before their
// watch landed is missed), notifications of one path coalesced into one event, a full kernel
// queue reported as lost events. At each tick the events that have become at least the debounce
// old are handed over as one batch (so a burst of changes arrives in few batches, and a tree that
// never goes quiet is still followed with the debounce's delay). One thread per watcher reads
// the notifications and keeps the ticks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"

namespace sorvik::fs_watch {

enum class EventKind { Create, Modify, Remove, Other };

// The changes of one path since it was last handed over. `time` is when its first
// notification of this round arrived; every event of a batch is at least the debounce old.
struct Event {
  EventKind kind = EventKind::Other;
  std::vector<std::string> paths;
  std::chrono::steady_clock::time_point time;
  // File-system-wide events only: the kernel's handle (struct file_handle, header included) of
  // the folder that holds the changed entry, as it was when the event was read. It names that
  // very folder whatever its path is later; the path above is only its name at that moment.
  std::string folder_handle;
};

struct WatchError {
  enum class Kind {
    Overflow,    // the kernel's queue overflowed: changes were lost
    WatchLimit,  // a new folder could not be watched for the per-user watch limit
    Other,
  };
  Kind kind = Kind::Other;
  std::string text;
};

// What one tick hands over: a list of events or a list of errors, never both.
struct WatchBatch {
  std::vector<Event> events;
  std::vector<WatchError> errors;
};

struct Settings {
  std::chrono::microseconds debounce{250'000};
  std::chrono::microseconds tick{62'500};
  // Folders below the root it names (by the folder holding them and their name) are neither
  // watched nor scanned (their changes would be ignored anyway); their own creation and removal
  // are still reported.
  std::function<bool(std::string_view parent, std::string_view name)> skip_folder;
  // Entries found in a folder that appears (created or moved in) are reported as created; a
  // consumer that brings in a new folder's whole subtree by itself can do without them.
  bool report_found = true;
};

// A running source of file events (the inotify tree watcher, or file-system-wide events): it
// hands its batches to its sink on a thread of its own until it is destroyed.
class EventSource {
 public:
  virtual ~EventSource() = default;
  // "inotify" or "fanotify" (for the log and tests).
  virtual const char* kind() const = 0;
  // Number of folders watched one by one (for tests and the log).
  virtual std::size_t watched_count() const = 0;
};

// Tests only: each tree watcher may then hold at most `limit` watches, as if the per-user
// inotify limit were used up past it (none: the kernel's own limit). The real limit
// (fs.inotify.max_user_watches) is one value for every user of the machine, so lowering it in a
// test would take watches from every other program; the seam sits at the one call that adds
// a watch, so everything above it meets the same ENOSPC as on a machine at its limit.
void set_watch_limit_for_testing(std::optional<std::size_t> limit);

class TreeWatcher : public EventSource {
 public:
  // Receives the batches, on the watcher's thread, in order. Destroyed when the thread ends.
  using Sink = std::function<void(WatchBatch)>;

  // Creates the inotify instance; nothing is watched yet. The error is the system's text.
  static Result<std::unique_ptr<TreeWatcher>> create(Sink sink, Settings settings = {});

  // Watches `root` and every folder below it (links are not followed below the root) and
  // starts the thread. Fails when the root cannot be watched or the per-user watch limit is
  // reached on the way; folders that vanish or cannot be read meanwhile are passed over.
  Status watch(const std::string& root);

  // Stops the thread (it ends at once, without handing over what is pending) and closes the
  // instance; the sink is destroyed with it.
  ~TreeWatcher() override;
  TreeWatcher(const TreeWatcher&) = delete;
  TreeWatcher& operator=(const TreeWatcher&) = delete;

  // Number of folders watched (for tests and the log).
  std::size_t watched_count() const override;
  const char* kind() const override { return "inotify"; }

 private:
  struct Impl;
  explicit TreeWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace sorvik::fs_watch
