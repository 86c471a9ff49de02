// Folder set-up and the update check at start.
#include "app/startup_tasks.h"

#include <unistd.h>

#include <vector>

#include <fmt/format.h>

#include "core/log.h"

#include "app/desktop.h"
#include "core/clock.h"
#include "db/folders.h"
#include "fileops/cut_moves.h"
#include "fileops/pending_copies.h"
#include "indexer/startup_job.h"
#include "names/store_file.h"

namespace sorvik {

void folder_setup(const AppContext& ctx, const std::shared_ptr<db::Db>& db,
                  const std::shared_ptr<WatcherMap>& watchers, NamesLoadingTicket setup_unit) {
  folder_setup(ctx, db, watchers, std::move(setup_unit), indexer::system_folder_tests());
}

void folder_setup(const AppContext& ctx, const std::shared_ptr<db::Db>& db,
                  const std::shared_ptr<WatcherMap>& watchers, NamesLoadingTicket setup_unit,
                  const indexer::FolderTests& tests) {
  const auto start = clock().steady_now();
  std::vector<db::FolderRow> folders;
  if (db) {
    // A mount point registered in folder form goes the drive road from this start on.
    (void)indexer::move_mount_points_to_drive_form(*db);
    if (auto rows = db::query_folders(*db)) folders = std::move(*rows);
  }
  diag("[startup] folder_setup: list_folders={}ms ({} folders)", elapsed_ms(start),
             folders.size());
  // First pass: a unit of NAMES_LOADING for each folder whose job loads a name store, all
  // raised before this task's own unit is given back, so the count never touches zero early.
  std::vector<std::shared_ptr<NamesLoadingTicket>> units;
  units.reserve(folders.size());
  for (const auto& folder : folders) {
    auto unit = std::make_shared<NamesLoadingTicket>();
    if (indexer::is_name_index_folder(folder.path, tests)) *unit = NamesLoadingTicket::raise();
    units.push_back(std::move(unit));
  }
  setup_unit.release();
  // Second pass: each folder's job on the blocking pool, not awaited. A job that is dropped
  // unstarted gives its unit back when its closure is destroyed; without a runtime the units
  // go back when `units` is.
  if (!ctx.runtime) return;
  // Moves an earlier run left cut between their steps, settled beside the jobs (a share that
  // does not answer keeps its records for later, and holds nothing of the start).
  ctx.runtime->spawn_blocking([] { fileops::settle_cut_moves(); });
  for (std::size_t i = 0; i < folders.size(); ++i) {
    ctx.runtime->spawn_blocking([ctx, db, watchers, tests, id = folders[i].id, path = folders[i].path,
                                 unit = units[i]] {
      indexer::load_name_index_job(ctx, id, path, db, watchers, std::move(*unit), tests);
    });
  }
}

std::size_t remove_stale_temporaries(const std::filesystem::path& data_dir) {
  std::size_t removed = names::remove_stale_store_temporaries(data_dir / "names");
  std::error_code ec;
  std::filesystem::directory_iterator it(data_dir, ec);  // fs-gate: own temporaries in the data folder
  if (ec) return removed;
  // fs-gate: own temporaries in the data folder
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    if (!name.ends_with(".json.tmp") || !it->is_regular_file(ec)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;  // fs-gate: own temporaries in the data folder
  }
  if (removed > 0) append_log(data_dir, "startup", fmt::format("removed {} stale temporary files", removed));
  return removed;
}

void sweep_copy_leftovers(const std::filesystem::path& data_dir) {
  const std::size_t removed = fileops::remove_copy_leftovers(data_dir);
  if (removed > 0) append_log(data_dir, "startup", fmt::format("removed {} files a cut-off copy left", removed));
}

void check_for_update(const AppContext& ctx) {
  auto d = desktop_of(ctx);
  if (!d || !d->updater || !ctx.shell) return;
  auto release = d->updater->check();
  if (!release || release->is_null()) return;
  const auto& r = *release;
  nlohmann::json payload = {{"version", r.value("version", "")}, {"notes", r.value("body", "")}};
  ctx.shell->emit("update-available", payload);
}

}  // namespace sorvik
