// Folder set-up and the update check at start.
#include "app/startup_tasks.h"

#include <vector>

#include <fmt/format.h>

#include "app/clock.h"
#include "app/desktop.h"
#include "db/folders.h"

namespace sorvik {

void folder_setup(const AppContext&, const std::shared_ptr<db::Db>& db, const std::shared_ptr<WatcherMap>&,
                  NamesLoadingTicket setup_unit) {
  const auto start = clock().steady_now();
  std::vector<db::FolderRow> folders;
  if (db) {
    if (auto rows = db::query_folders(*db)) folders = std::move(*rows);
  }
  fmt::print(stderr, "[startup] folder_setup: list_folders={}ms ({} folders)\n", elapsed_ms(start),
             folders.size());
  // First pass: a unit of NAMES_LOADING for each folder whose job loads a name store, all raised
  // before this task's own unit is given back. Which folders hold a name store (a local NTFS
  // drive root) is decided with the name-index module (src/names), not in this build yet, so
  // no folder is counted here.
  std::vector<NamesLoadingTicket> counted;
  setup_unit.release();
  // Second pass: the start-up job of each folder (name-store load, cache check or
  // reconciliation, and its watcher) belongs to the name-index and content-indexing modules
  // (src/names, src/indexer), not in this build yet. Units of folders whose job did not start
  // are released with `counted` when this task ends.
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
