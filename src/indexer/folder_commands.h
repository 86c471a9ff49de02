// The folder commands of the page: "list_folders" (local road, with "folders-snapshot.json"),
// "reindex_folder" and "remove_folder"; and the folder rows as the page sees them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/context.h"
#include "indexer/folder_view.h"
#include "core/errors.h"
#include "indexer/runner.h"

namespace sorvik::db { class Db; }

namespace sorvik::indexer {

// "add_folder": registers the folder and starts its first indexing job, replying before the
// job does any work. One indexing or verification job at a time.
Result<IndexReport> add_folder(const AppContext& ctx, const std::shared_ptr<AppState>& state,
                               const std::string& path);

// "list_folders_cached": the snapshot's folders, or an empty list on any fault.
std::vector<FolderView> list_folders_cached(const AppContext& ctx);

// "is_indexing": the folder id of the running indexing job, or none.
std::optional<std::int64_t> is_indexing();
// "cancel_indexing": asks the running job to stop at its next check.
void cancel_indexing();

// The registered folders, newest first, with is_network filled in.
Result<std::vector<FolderView>> local_folder_views(db::Db& db);

// The snapshot file's text: a pretty-printed JSON array ("[]" when empty), no final line break.
std::string folder_snapshot_text(const std::vector<FolderView>& folders);
// Writes "folders-snapshot.json" whole through "folders-snapshot.json.tmp"; false on failure.
bool write_folder_snapshot(const std::filesystem::path& data_dir, const std::vector<FolderView>& folders);

// The NAS server's folder list when a signed-in server client is set (none without one);
// a 401 is AuthExpired, any other failure the client's error.
Result<std::optional<std::vector<FolderView>>> remote_folder_views(const AppState& state);

// "list_folders": the NAS server's folder list in server mode, else (and after any server
// failure but an expired sign-in) the local folder list; saved as the snapshot (failures to
// save ignored).
Result<std::vector<FolderView>> list_folders(const AppContext& ctx, const AppState& state);

// "reindex_folder": claims the slot and starts a forced job; answers at once.
Result<IndexReport> reindex_folder(const AppContext& ctx, const AppState& state, std::int64_t id);

// The blocking half of "reindex_folder": an unreachable folder keeps its index and ends with
// the failed form "Cannot access folder (existing index kept): {path}".
void reindex_job(const JobEnv& env, std::int64_t id, const std::string& path);

// "remove_folder": cancels the folder's running job, stops its watcher, flags the registered
// folders that contain it, drops its name index and deletes its rows and its folders row.
Status remove_folder(const AppState& state, std::int64_t id);

// Takes a folder's watcher out of the map; it stops outside the map's lock.
void unwatch_folder(WatcherMap& watchers, std::int64_t folder_id);

}  // namespace sorvik::indexer
