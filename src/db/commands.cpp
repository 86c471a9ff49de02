// Handlers of the database-wide commands "reset_index", "reset_run_counts" and "checkpoint_db".
#include "db/commands.h"

#include <memory>
#include <vector>

#include "core/app_state.h"
#include "core/process.h"
#include "db/db.h"
#include "db/folders.h"
#include "db/maintenance.h"
#include "db/name_index_link.h"

namespace sorvik::db {

Status reset_index(AppState& state) {
  if (!state.db) return fail(AppError::db("database is not open"));
  Db& db = *state.db;
  // A running indexing or verification job would go on writing rows of folders that no longer
  // exist; ask it to stop before the tables are emptied.
  if (INDEX_JOB_RUNNING.load()) INDEX_JOB_CANCEL.store(true);

  std::vector<FolderRow> folders = query_folders(db).value_or(std::vector<FolderRow>{});
  if (state.watchers) {
    for (const auto& f : folders) state.watchers->remove(f.id);
  }
  {
    auto link = name_index_link();
    for (std::int64_t id : link->name_index_folder_ids()) link->remove_name_index(id);
  }

  auto w = db.writer();
  auto tx = Transaction::begin(*w);
  if (!tx) return fail(tx.error());
  for (auto sql : {"DELETE FROM doc_fts", "DELETE FROM documents", "DELETE FROM folders", "DELETE FROM run_history"}) {
    if (auto st = w->exec(sql); !st) return st;
  }
  return tx->commit();
}

Status reset_run_counts(AppState& state, const std::optional<std::string>& path) {
  if (!state.db) return fail(AppError::db("database is not open"));
  auto w = state.db->writer();
  if (!path) return w->exec("DELETE FROM run_history");
  auto stmt = w->cached("DELETE FROM run_history WHERE path = ?1");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, *path);
  return stmt->run();
}

Status checkpoint_db(AppState& state) {
  if (!state.db) return fail(AppError::db("database is not open"));
  return checkpoint_wal(*state.db);
}

}  // namespace sorvik::db
