// Starting a registered folder's watcher with the index operations it applies changes through.
#include "indexer/watching.h"

#include "db/folders.h"
#include "indexer/index_folder.h"
#include "indexer/index_one.h"
#include "indexer/reconcile.h"
#include "names/registry.h"
#include "watcher/watch_folder.h"

namespace sorvik::indexer {

watcher::IndexOps content_index_ops() {
  return watcher::IndexOps{
      .index_one_path = index_one_path,
      .reconcile_subtree = [](db::Db& db, std::int64_t folder_id, const std::string& path) {
        return reconcile_subtree(db, folder_id, path, /*prune=*/false).upserted;
      },
  };
}

Result<bool> ensure_watching(WatcherMap& watchers, std::int64_t folder_id, const std::string& path,
                             std::shared_ptr<db::Db> db, std::shared_ptr<ShellServices> shell,
                             const FolderTests& tests) {
  (void)tests;
  if (watcher::is_watched(watchers, folder_id, path)) return true;
  return watcher::watch_folder(watchers, folder_id, path, std::move(db), std::move(shell), content_index_ops());
}

}  // namespace sorvik::indexer
