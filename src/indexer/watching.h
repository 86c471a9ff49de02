// The content index's side of watched folders: the single-path update that the watcher (and
// rename, restore and the change follower) rely on, and starting the watcher of a registered
// folder with the index operations it applies changes through.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/app_state.h"
#include "core/context.h"
#include "core/errors.h"
#include "indexer/startup_job.h"
#include "watcher/watcher_loop.h"

namespace sorvik::db { class Db; }

namespace sorvik::indexer {

// Writes the row of one path of a registered folder from what the disk shows now (links
// followed). Success, with nothing written, for a path inside a registered folder nested in
// this one, a path that cannot be read, and one that is not to be indexed (a name beginning
// with "." and the like); an error only when the write fails.
Status index_one_path(db::Db& db, std::int64_t folder_id, const std::string& path);

// index_one_path and reconcile_subtree (without pruning), as the watcher applies changes.
watcher::IndexOps content_index_ops();

// Makes sure a registered folder is watched: a running watcher of the same path is kept,
// otherwise one is started (replacing any other). false, with nothing started, for a network
// folder (the poller follows it) and a name-index folder (its update thread follows it).
Result<bool> ensure_watching(WatcherMap& watchers, std::int64_t folder_id, const std::string& path,
                             std::shared_ptr<db::Db> db, std::shared_ptr<ShellServices> shell,
                             const FolderTests& tests = system_folder_tests());

}  // namespace sorvik::indexer
