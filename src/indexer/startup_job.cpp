// The start-up job of one registered folder, run once per folder at each start.
#include "indexer/startup_job.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/panic.h"
#include "db/folders.h"
#include "indexer/folder_cache.h"
#include "indexer/folder_return.h"
#include "indexer/names_collector.h"
#include "indexer/reconcile.h"
#include "indexer/runner.h"
#include "indexer/watching.h"
#include "names/purge.h"
#include "names/registry.h"
#include "names/store_file.h"
#include "paths/paths.h"
#include "platform/bounded_io/listing.h"
#include "platform/mounts/mounts.h"
#include "platform/mounts/network_path.h"
#include "volumes/volumes.h"

namespace sorvik::indexer {

namespace {

namespace fs = std::filesystem;

// Metadata with links followed reads and names a directory (a bounded call where the mount may
// stall: a share that does not answer is not waited for here).
bool exists_as_directory(const std::string& path) { return bounded_io::folder_status(path) == 0; }

// Metadata of any kind of object (a dangling link counts too).
bool has_metadata(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;  // fs-gate: own a name store file or its marker in the data folder
}

bool ask(const std::function<bool(const std::string&)>& test, const std::string& path) {
  if (!test) return false;
  try {
    return test(path);
  } catch (...) {
    return false;
  }
}

void emit_quietly(const AppContext& app, std::string_view event, const nlohmann::ordered_json& payload) {
  if (!app.shell) return;
  try {
    app.shell->emit(event, payload);
  } catch (...) {
  }
}


// More than a quarter of the entries are removed (exactly a quarter is not).
bool needs_compaction(const names::NameStore& store) {
  std::uint64_t removed = 0;
  for (const auto f : store.flags) removed += (f & names::ENTRY_REMOVED) ? 1 : 0;
  return 4 * removed > store.count();
}

std::uint64_t listed_count(const names::NameStore& store) {
  std::uint64_t n = 0;
  for (const auto f : store.flags) {
    n += (f & (names::ENTRY_LISTED | names::ENTRY_REMOVED)) == names::ENTRY_LISTED ? 1 : 0;
  }
  return n;
}

// Reads, checks, compacts and registers the folder's saved store. The index, or none when the
// store could not be loaded.
names::NameIndexRef load_saved_store(std::int64_t folder_id, const std::string& path) {
  const auto file = names::names_file_path(folder_id);
  if (!file || !has_metadata(*file)) return nullptr;
  const auto started = clock().steady_now();
  auto loaded = names::read_name_store_file(*file);
  if (!loaded) return nullptr;
  append_app_log("perf", fmt::format("names_load_ms={} names_listed={} folder_id={}", elapsed_ms(started),
                                     listed_count(loaded->store), folder_id));
  if (loaded->store.root != path) return nullptr;
  const bool compacted = needs_compaction(loaded->store);
  // Entries under a removed folder go with it, so a removed subtree never comes back.
  if (compacted) loaded->store = names::compact_store(loaded->store);
  auto index = std::make_shared<names::NameIndex>(folder_id, std::move(loaded->store),
                                                  names::journal_from_bytes(loaded->journal));
  // A store read from the previous file layout is saved again in the current one.
  index->dirty.store(compacted || loaded->previous_layout);
  names::register_name_index(index);
  return index;
}

// The registered folders inside the folder, and the ids of those marked for re-indexing.
void nested_rows(db::Db& db, std::int64_t folder_id, const std::string& path, std::vector<names::NestedFolder>& nested,
                 std::vector<std::int64_t>& marked) {
  auto rows = db::query_folders(db);
  if (!rows) return;
  for (auto& row : *rows) {
    if (row.id == folder_id || !paths::path_is_within_exactly(row.path, path)) continue;
    if (row.needs_reindex) marked.push_back(row.id);
    nested.push_back({std::move(row.path), row.id});
  }
}

// After a load: the nested registered folders become carve-outs (the store answers for those
// whose first job has not ended), the page hears of the index and the folder's superseded
// documents rows are purged in the background.
void finish_loaded(const AppContext& app, std::int64_t folder_id, const std::string& path,
                   const std::shared_ptr<db::Db>& db) {
  std::vector<names::NestedFolder> nested;
  std::vector<std::int64_t> marked;
  if (db) nested_rows(*db, folder_id, path, nested, marked);
  names::take_up_nested_folders(folder_id, nested, marked);
  // A nested folder's job that ended while the list was read found nothing to hand over yet.
  if (db && !marked.empty()) {
    std::vector<names::NestedFolder> now;
    std::vector<std::int64_t> still_marked;
    nested_rows(*db, folder_id, path, now, still_marked);
    for (const std::int64_t id : marked) {
      if (std::find(still_marked.begin(), still_marked.end(), id) == still_marked.end()) {
        names::hand_over_nested_folder(id);
      }
    }
  }
  emit_quietly(app, "index-ready", nlohmann::ordered_json(folder_id));
  if (db) names::purge_old_rows(db, folder_id);
}

// The shared values registered by setup; the job's own are the same ones when setup ran.
JobEnv env_of(const AppContext& app, const std::shared_ptr<db::Db>& db, const std::shared_ptr<WatcherMap>& watchers) {
  auto state = app.store ? app.store->get<AppState>() : nullptr;
  return JobEnv{state ? state->db : db, state ? state->watchers : watchers, app.shell, app.runtime};
}

// The folder's indexing job on the blocking pool, waiting there for the job slot.
void spawn_index_job(const AppContext& app, std::int64_t folder_id, const std::string& path,
                     const std::shared_ptr<db::Db>& db, const std::shared_ptr<WatcherMap>& watchers);

// No usable store: index the folder afresh, unless it was indexed without a name store.
void queue_index_job(const AppContext& app, std::int64_t folder_id, const std::string& path,
                     const std::shared_ptr<db::Db>& db, const std::shared_ptr<WatcherMap>& watchers) {
  const auto file = names::names_file_path(folder_id);
  if (file && has_metadata(names::marker_path(*file))) return;
  spawn_index_job(app, folder_id, path, db, watchers);
}

void spawn_index_job(const AppContext& app, std::int64_t folder_id, const std::string& path,
                     const std::shared_ptr<db::Db>& db, const std::shared_ptr<WatcherMap>& watchers) {
  if (!app.runtime) return;
  const JobEnv env = env_of(app, db, watchers);
  if (!env.db) return;
  app.runtime->spawn_blocking([env, folder_id, path] {
    try {
      startup_index_job(env, folder_id, path);
    } catch (...) {
      const auto error = std::current_exception();
      report_panic(panic_message(error), panic_location(error));
    }
  });
}

// At start only whether a cache file is there is reported; the folder's next job reads it.
void report_network_cache(const AppContext& app, std::int64_t folder_id, const std::string& path) {
  emit_folder_cache_status(app.shell.get(), folder_id, cache_file_present(path), 0, 0);
}

// The row's re-index mark; a failed query counts as marked (no catch-up), a missing row not.
bool catch_up_allowed(db::Db& db, std::int64_t folder_id) {
  auto rows = db::query_folders(db);
  if (!rows) return false;
  for (const auto& row : *rows) {
    if (row.id == folder_id) return !row.needs_reindex;
  }
  return true;
}

void catch_up(std::int64_t folder_id, const std::string& path, db::Db& db) {
  if (!exists_as_directory(path) || !catch_up_allowed(db, folder_id)) return;
  if (INDEX_JOB_FOLDER.load() == folder_id) return;
  const auto started = clock().steady_now();
  const auto counts = reconcile_subtree(db, folder_id, path, /*prune=*/true);
  std::fputs(fmt::format("[catch_up] folder_id={} upserted={} removed={} took={}ms\n", folder_id, counts.upserted,
                         counts.removed, elapsed_ms(started))
                 .c_str(),
             stderr);
  give_back_job_memory(db);
}

// A drive's saved store (or the one already published, when its volume comes back while the
// program runs) made its searchable index; the indexing job queued when there is none.
bool take_up_store(const AppContext& app, std::int64_t folder_id, const std::string& path,
                   const std::shared_ptr<db::Db>& db, const std::shared_ptr<WatcherMap>& watchers,
                   NamesLoadingTicket& pending_load) {
  names::NameIndexRef index = names::name_index_by_folder(folder_id);
  if (!index) {
    try {
      index = load_saved_store(folder_id, path);
    } catch (...) {
      index = nullptr;  // a store that cannot be read is treated as absent
    }
  }
  pending_load.release();
  give_back_free_memory();  // the reader's buffers and a compacted store's old copy
  if (!index) {
    queue_index_job(app, folder_id, path, db, watchers);
    return false;
  }
  finish_loaded(app, folder_id, path, db);
  return true;
}

void run_job(const AppContext& app, std::int64_t folder_id, const std::string& path,
             const std::shared_ptr<db::Db>& db, const std::shared_ptr<WatcherMap>& watchers,
             NamesLoadingTicket& pending_load, const FolderTests& tests) {
  const bool network = ask(tests.is_network, path);
  // A folder away from its place (a drive whose volume is not mounted among them) is not offered
  // by searches, and is waited for: its return takes it up along this road.
  if (!network && folder_is_away(path, tests)) {
    note_folder_away(env_of(app, db, watchers), folder_id, path);
    return;
  }
  if (!exists_as_directory(path)) return;
  const bool name_index = !network && is_name_index_folder(path, tests);
  bool loaded = false;
  if (network) {
    report_network_cache(app, folder_id, path);
  } else if (name_index) {
    loaded = take_up_store(app, folder_id, path, db, watchers, pending_load);
  }
  // Every local folder gets its watcher, before the catch-up so that changes made during it are
  // seen; a name-index folder's file events keep its store current.
  if (!network) (void)ensure_watching(JobEnv{db, watchers, app.shell, app.runtime}, folder_id, path, tests);
  // A folder left marked for re-indexing (a job killed or failed, a watcher that lost events)
  // gets its whole job again, in the background, instead of a catch-up that cannot be trusted.
  if (!name_index && db && !catch_up_allowed(*db, folder_id)) {
    spawn_index_job(app, folder_id, path, db, watchers);
    return;
  }
  const bool bare_root = paths::is_absolute(path) && paths::components(path).empty();
  if (!network && !name_index && !bare_root && db) catch_up(folder_id, path, *db);
  // A name-index folder's update thread starts here, once per folder, whether its store was
  // loaded, is being built, or was skipped for the no-names marker.
  if (name_index && db) start_names_collector(db, folder_id, path);
  // A loaded store answers already; what changed while the program was closed comes in now (a
  // busy drive-reading service is asked again until it answers).
  if (name_index && loaded && db) catch_up_loaded_store(*db, folder_id, path);
}

}  // namespace

bool is_drive_root(const std::string& path) { return mounts::is_drive_form(path); }

std::size_t move_mount_points_to_drive_form(db::Db& db) {
  auto rows = db::query_folders(db);
  if (!rows) return 0;
  const auto table = mounts::read_mount_table();
  std::size_t moved = 0;
  for (const auto& row : *rows) {
    if (is_network_path(row.path)) continue;
    const auto drive = mounts::drive_form(table, row.path);
    if (!drive || *drive == row.path) continue;
    auto holder = db::move_folder_path(db, row.id, *drive);
    if (!holder) {
      std::fputs(
          fmt::format("[startup] folder_id={} not moved to {}: {}\n", row.id, *drive, holder.error().text()).c_str(),
          stderr);
      continue;
    }
    std::fputs(fmt::format("[startup] folder_id={} {} -> drive {} (folder_id={})\n", row.id, row.path, *drive, *holder)
                   .c_str(),
               stderr);
    ++moved;
  }
  return moved;
}

const FolderTests& system_folder_tests() {
  static const FolderTests tests{
      .is_network = [](const std::string& p) { return is_network_path(p); },
      .is_drive_root = [](const std::string& p) { return is_drive_root(p); },
      // Every local volume whose entries the scan can list gets a name store, NTFS or not.
      .is_ntfs = [](const std::string& p) { return volumes::is_scannable_volume(p); },
  };
  return tests;
}

bool is_name_index_folder(const std::string& path, const FolderTests& tests) {
  return ask(tests.is_drive_root, path) && !ask(tests.is_network, path) && ask(tests.is_ntfs, path);
}

void load_name_index_job(const AppContext& app, std::int64_t folder_id, const std::string& path,
                         const std::shared_ptr<db::Db>& db, const std::shared_ptr<WatcherMap>& watchers,
                         NamesLoadingTicket pending_load, const FolderTests& tests) {
  try {
    run_job(app, folder_id, path, db, watchers, pending_load, tests);
  } catch (...) {
    const auto error = std::current_exception();
    report_panic(panic_message(error), panic_location(error));
  }
  pending_load.release();
}

}  // namespace sorvik::indexer
