// Starting a registered folder's watcher with the index operations it applies changes through.
#include "indexer/watching.h"

#include <mutex>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "db/folders.h"
#include "indexer/disk_road.h"
#include "indexer/folder_return.h"
#include "indexer/gone_during_job.h"
#include "indexer/index_folder.h"
#include "indexer/index_one.h"
#include "indexer/names_collector.h"
#include "indexer/reconcile.h"
#include "names/registry.h"
#include "platform/bounded_io/bounded_io.h"
#include "platform/bounded_io/listing.h"
#include "platform/file_events/filesystem_events.h"
#include "platform/privileges/privileges.h"
#include "service/client.h"
#include "watcher/watch_folder.h"

namespace sorvik::indexer {

namespace {

// Folder id -> why its watcher could not start (the watch limit used up, ...); guarded by
// UNWATCHABLE_MU. An entry leaves when a watcher of the folder starts.
std::mutex UNWATCHABLE_MU;
std::unordered_map<std::int64_t, std::string> UNWATCHABLE;

void note_unwatchable(std::int64_t folder_id, std::optional<std::string> reason) {
  std::lock_guard lock(UNWATCHABLE_MU);
  if (reason) {
    UNWATCHABLE[folder_id] = std::move(*reason);
  } else {
    UNWATCHABLE.erase(folder_id);
  }
}

}  // namespace

watcher::IndexOps content_index_ops() {
  return watcher::IndexOps{
      .index_one_path = index_one_path,
      .reconcile_subtree =
          [](db::Db& db, std::int64_t folder_id, const std::string& path) {
            return reconcile_subtree(db, folder_id, path, /*prune=*/false).upserted;
          },
      .rescan_drive = {},
      .presence = {},
      .gone = note_gone,
  };
}

watcher::IndexOps drive_index_ops() {
  auto ops = content_index_ops();
  ops.rescan_drive = [](db::Db& db, std::int64_t folder_id,
                        const std::string& root) -> std::optional<watcher::DriveCatchUp> {
    if (!names::name_index_by_folder(folder_id)) return std::nullopt;
    // No listing (the drive is not mounted now): its return brings a re-scan of its own.
    const auto changes = rescan_catch_up(db, folder_id, root);
    if (!changes) return watcher::DriveCatchUp{};
    return watcher::DriveCatchUp{changes->added + changes->changed, changes->removed};
  };
  return ops;
}

const watcher::StartSource& filesystem_events_source() {
  static const watcher::StartSource source =
      [](const std::string& path, fs_watch::TreeWatcher::Sink sink,
         const fs_watch::Settings& settings) -> Result<std::unique_ptr<fs_watch::EventSource>> {
    auto events = file_events::FilesystemEvents::watch(path, sink, settings);
    if (events) return std::unique_ptr<fs_watch::EventSource>(std::move(*events));
    // Without the right here, the installed service may watch the volume for this user.
    if (privileges::is_elevated()) return fail(events.error());
    auto served = service::service_events(path, std::move(sink));
    if (served) return served;
    return fail(AppError::msg(fmt::format("{}; {}", events.error().text(), served.error().text())));
  };
  return source;
}

Result<bool> ensure_watching(const JobEnv& env, std::int64_t folder_id, const std::string& path,
                             const FolderTests& tests, const watcher::StartSource& drive_events) {
  (void)tests;
  if (!env.watchers) return false;
  if (watcher::is_watched(*env.watchers, folder_id, path)) return true;
  static const watcher::StartSource none;
  const bool drive = takes_disk_road(path);
  auto ops = drive ? drive_index_ops() : content_index_ops();
  ops.presence = presence_listener(env);
  auto started = watcher::watch_folder(*env.watchers, folder_id, path, env.db, env.shell, std::move(ops),
                                       drive ? drive_events : none);
  // A folder whose changes cannot be followed is marked for re-indexing, with the reason kept
  // for the folder list; one that exists but cannot be watched is the case that matters.
  if (!started && bounded_io::folder_status(path) == 0) {
    note_unwatchable(folder_id, started.error().text());
    if (env.db) (void)db::set_needs_reindex(*env.db, folder_id, true);
  } else if (started && *started) {
    note_unwatchable(folder_id, std::nullopt);
  }
  return started;
}

std::optional<std::string> unwatchable_reason(std::int64_t folder_id) {
  std::lock_guard lock(UNWATCHABLE_MU);
  const auto it = UNWATCHABLE.find(folder_id);
  if (it == UNWATCHABLE.end()) return std::nullopt;
  return it->second;
}

}  // namespace sorvik::indexer
