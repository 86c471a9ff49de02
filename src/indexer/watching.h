// The content index's side of watched folders: the single-path update that the watcher (and
// rename, restore and the change follower) rely on, and starting the watcher of a registered
// folder with the index operations it applies changes through.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/app_state.h"
#include "core/context.h"
#include "core/errors.h"
#include "indexer/index_one.h"
#include "indexer/runner.h"
#include "indexer/startup_job.h"
#include "watcher/watch_folder.h"
#include "watcher/watcher_loop.h"

namespace sorvik::db {
class Db;
}

namespace sorvik::indexer {

// index_one_path and reconcile_subtree (without pruning), as the watcher applies changes.
watcher::IndexOps content_index_ops();
// The same for a drive root with a name store, which also re-scans the drive when file events
// were dropped or lost (a flood, a full kernel queue, the drive mounted again).
watcher::IndexOps drive_index_ops();

// File-system-wide events (fanotify) of a drive root: the first choice for a drive root's
// watcher, in this process where it has the right, else through the installed service's event
// stream; when both fail the watcher uses inotify over the tree.
const watcher::StartSource& filesystem_events_source();

// Makes sure a registered folder is watched (in env's watcher map): a running watcher of the same
// path is kept, otherwise one is started (replacing any other). false, with nothing started, for
// a network folder (the poller follows it) or without a watcher map. A name-index folder is
// watched too: its file events are what keep its store current while the program runs. A drive
// root is watched through `drive_events` (file-system-wide events) where that works, so
// registering "/" does not place a watch on every folder of the system. What the watcher sees of
// the folder itself (gone, or its volume back) goes to folder_return.h.
Result<bool> ensure_watching(const JobEnv& env, std::int64_t folder_id, const std::string& path,
                             const FolderTests& tests = system_folder_tests(),
                             const watcher::StartSource& drive_events = filesystem_events_source());

// Why a folder's watcher could not start (the inotify watch limit used up, ...), or none when
// it was never refused or a watcher of it has started since.
std::optional<std::string> unwatchable_reason(std::int64_t folder_id);

}  // namespace sorvik::indexer
