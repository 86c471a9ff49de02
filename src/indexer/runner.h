// The indexing job runner: runs one folder's job under the job slot, catches an exception that
// escapes it (reported as the failed form with "panic"), clears the folder's re-index mark
// after a clean run, frees the slot and hands the folder over to watching. Also the blocking
// halves that start jobs without a command waiting: the first job of "add_folder" and the
// start-up job of a folder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/app_state.h"
#include "core/context.h"
#include "core/runtime.h"

namespace sorvik::db { class Db; }

namespace sorvik::indexer {

// What a job needs of the application: the database, the watcher map, the shell for events
// and the runtime for follow-up work (both may be null in tests).
struct JobEnv {
  std::shared_ptr<db::Db> db;
  std::shared_ptr<WatcherMap> watchers;
  std::shared_ptr<ShellServices> shell;
  std::shared_ptr<Runtime> runtime;
};

JobEnv job_env(const AppContext& ctx, const AppState& state);

// After a job or a start-up catch-up: the connections' page caches are freed and the
// allocator's free pages go back to the system, the write-ahead log is truncated; the
// resident size is written on standard error.
void give_back_job_memory(db::Db& db);

// Precondition: the caller holds the slot and has recorded the folder id. Frees the slot.
void run_index_folder(const JobEnv& env, std::int64_t folder_id, const std::string& path, bool force);

// True when the folders table still holds this id with this path (compared component by
// component, exactly); false on a query failure.
bool is_folder_registered(db::Db& db, std::int64_t folder_id, const std::string& path);

// After a job, on the blocking pool: a folder that is still registered gets its watcher.
void start_watching(const JobEnv& env, std::int64_t folder_id, const std::string& path);

// The blocking half of "add_folder": a path that is not a folder ends with the failed form
// "Not a folder: {path}" and frees the slot; otherwise the job runs (not forced).
void add_folder_job(const JobEnv& env, std::int64_t folder_id, const std::string& path);

// Starts add_folder_job on the blocking pool for a caller that holds the slot. The slot is
// freed if the job is dropped without running (or there is no runtime).
void start_add_folder_job(const JobEnv& env, std::int64_t folder_id, std::string path);

// A folder's job queued at start: waits for the slot (retrying every 2 s), then indexes the
// folder unless it was removed or re-registered under another path meanwhile.
void startup_index_job(const JobEnv& env, std::int64_t folder_id, const std::string& path);

}  // namespace sorvik::indexer
