// The debouncer shared by the file-event sources: notifications of one path coalesced into
// one event, and at each tick the events that have become at least the debounce old handed over
// as one batch (so a steady stream of changes is followed with the debounce's delay, and a burst
// arrives in few large batches); errors handed over as a batch of their own. Owned by one
// source's thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/fs_watch/tree_watcher.h"

namespace sorvik::fs_watch {

class Debouncer {
 public:
  using Steady = std::chrono::steady_clock;

  explicit Debouncer(const Settings& settings) : debounce_(settings.debounce) {}

  // Records a notification of the path; the latest kind wins, the path is handled once. Paths
  // noted with different folder handles (a folder swapped under the same name) stay apart.
  void note(EventKind kind, const std::string& path, Steady::time_point now, std::string_view folder_handle = {});
  void error(WatchError e) { errors_.push_back(std::move(e)); }

  // Something waits for a tick.
  bool waiting() const { return !pending_.empty() || !errors_.empty(); }

  // The batches due at `now`: the events, then the errors reported since the last tick.
  std::vector<WatchBatch> tick(Steady::time_point now);

 private:
  std::chrono::microseconds debounce_;
  std::vector<Event> pending_;  // in order of first arrival
  std::unordered_map<std::string, std::size_t> pending_index_;  // by key_of
  std::vector<WatchError> errors_;
};

// The thread body of a source: waits for notifications on `event_fd` (handled by `read_events`,
// which feeds the debouncer) and keeps the ticks on a grid that starts with the loop, handing
// what is due to `deliver`; no timer while nothing waits. Returns once `stop_fd` is readable.
void run_source_loop(int event_fd, int stop_fd, std::chrono::microseconds tick, Debouncer& debouncer,
                     const std::function<void()>& read_events, const std::function<void(WatchBatch)>& deliver);

}  // namespace sorvik::fs_watch
