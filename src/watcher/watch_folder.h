// Starting and stopping the watcher of one registered folder, kept in AppState's watcher map:
// a debounced source of file events on the folder (a preferred one given by the caller, else
// the recursive inotify watcher) whose batches go, through an unbounded channel, to an
// applying thread of the folder's own (watcher_loop).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/app_state.h"
#include "core/context.h"
#include "core/errors.h"
#include "platform/fs_watch/tree_watcher.h"
#include "watcher/watcher_loop.h"

namespace sorvik::watcher {

// The running watcher of one folder, the value of AppState's watcher map. Its watcher's thread
// holds the sending end of the folder's batch channel: dropping the entry stops the watcher,
// and the applying thread ends once it has handled what was already queued.
class WatcherEntry {
 public:
  WatcherEntry(std::string path, std::unique_ptr<fs_watch::EventSource> watcher);
  ~WatcherEntry();
  WatcherEntry(const WatcherEntry&) = delete;
  WatcherEntry& operator=(const WatcherEntry&) = delete;

  const std::string& path() const { return path_; }
  // "inotify" or "fanotify"; the number of folders watched one by one.
  const char* source_kind() const { return watcher_->kind(); }
  std::size_t watched_count() const { return watcher_->watched_count(); }

 private:
  std::string path_;
  std::unique_ptr<fs_watch::EventSource> watcher_;
};

// Starts a source of file events on a folder that sends its batches to the sink; fails when it
// cannot be used there (the watcher then falls back to inotify).
using StartSource = std::function<Result<std::unique_ptr<fs_watch::EventSource>>(
    const std::string& path, fs_watch::TreeWatcher::Sink sink, const fs_watch::Settings& settings)>;

// Watches a local folder and records the watcher under its id, replacing (and so stopping) an
// earlier one. The `preferred` source is tried first (its refusal is written to the log);
// the inotify watcher is used without one or when it fails. false, with nothing started, for a network folder (the poller keeps those
// current). Errors: "watcher init: {}" when the watcher cannot be made, "watcher watch: {}"
// when the folder cannot be watched (missing, not a folder, the per-user watch limit). Writes
// "start folder_id={} ms={} ok" (or "FAILED {error}") to the log, tag "watch".
Result<bool> watch_folder(WatcherMap& watchers, std::int64_t folder_id, const std::string& path,
                          std::shared_ptr<db::Db> db, std::shared_ptr<ShellServices> shell, IndexOps ops,
                          const StartSource& preferred = {});

// Stops and forgets the folder's watcher; nothing for a folder without one.
void unwatch_folder(WatcherMap& watchers, std::int64_t folder_id);

// True when the folder has a running watcher of exactly this path.
bool is_watched(WatcherMap& watchers, std::int64_t folder_id, const std::string& path);

// Applying threads still running in the process (they end after their watcher is dropped and
// their queue is drained).
std::size_t live_applying_threads();

}  // namespace sorvik::watcher
