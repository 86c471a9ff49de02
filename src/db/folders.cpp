// Statements on the folders table and the path-to-folder lookups.
#include "db/folders.h"

#include "core/clock.h"
#include "db/db.h"
#include "db/name_index_link.h"
#include "db/sqlite.h"

namespace sorvik::db {

// On a reader: the folders are read on the start-up road, which never waits for a write in
// progress (a migration step, an indexing batch), and a reader sees every committed folder.
Result<std::vector<FolderRow>> query_folders(Db& db) {
  auto r = db.read_connection();
  auto stmt = r->cached("SELECT id, path, added_at, needs_reindex FROM folders ORDER BY added_at DESC");
  if (!stmt) return fail(stmt.error());
  std::vector<FolderRow> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    // One path of another type fails the whole call, so the caller doesn't get a list with a
    // folder silently left out.
    if (stmt->column_type(1) != SQLITE_TEXT) return fail(AppError::db("folders.path is not text"));
    rows.push_back(FolderRow{stmt->column_int(0), stmt->column_text(1), stmt->column_int(2), stmt->column_int(3) != 0});
  }
  return rows;
}

Result<std::int64_t> insert_folder(Db& db, std::string_view path) {
  const std::int64_t now = now_unix();
  // Held until the function returns, so no other user of the writer can come between the insert
  // and the lookup of the id.
  auto w = db.writer();
  {
    auto ins = w->cached("INSERT OR IGNORE INTO folders(path, added_at) VALUES(?1, ?2)");
    if (!ins) return fail(ins.error());
    ins->bind(1, path).bind(2, now);
    if (auto st = ins->run(); !st) return fail(st.error());
  }
  std::int64_t id = 0;
  {
    // Looked up by path, because an ignored insert creates no row and the last insert id would
    // then belong to some other one.
    auto sel = w->cached("SELECT id FROM folders WHERE path = ?1");
    if (!sel) return fail(sel.error());
    sel->bind(1, path);
    auto row = sel->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(AppError::db("query returned no rows"));
    id = sel->column_int(0);
  }
  // A folder nested inside a drive's loaded name index becomes one of the store's carve-outs;
  // the store keeps its entries, and answers for them, until the folder's first job has
  // written the folder's own rows.
  auto link = name_index_link();
  auto covering = link->covering_folder(path);
  // The covering folder can be this one, when its path was registered before and its own index is
  // loaded; the id test keeps it from being carved out of itself.
  if (covering && *covering != id) link->register_nested_folder(path, id);
  return id;
}

Result<std::int64_t> move_folder_path(Db& db, std::int64_t folder_id, std::string_view path) {
  auto w = db.writer();
  auto tx = Transaction::begin(*w);
  if (!tx) return fail(tx.error());
  // The folder that already has the target path, if there is one; it decides between a rename and
  // a merge.
  std::optional<std::int64_t> holder;
  {
    auto sel = w->cached("SELECT id FROM folders WHERE path = ?1");
    if (!sel) return fail(sel.error());
    sel->bind(1, path);
    auto row = sel->step();
    if (!row) return fail(row.error());
    if (*row) holder = sel->column_int(0);
  }
  // The row already has this path, so nothing was written and there is nothing to commit. An empty
  // holder never equals an id.
  if (holder == folder_id) return folder_id;
  // Binds ?2 only when b is given, so that it also serves the DELETE, which has a single
  // parameter.
  auto run = [&](std::string_view sql, std::int64_t a, std::optional<std::int64_t> b) -> Status {
    auto stmt = w->cached(sql);
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, a);
    if (b) stmt->bind(2, *b);
    return stmt->run();
  };
  if (!holder) {
    auto stmt = w->cached("UPDATE folders SET path = ?1 WHERE id = ?2");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, path).bind(2, folder_id);
    if (auto st = stmt->run(); !st) return fail(st.error());
  } else {
    // The documents go over before the folder row is deleted, so none is left pointing to a
    // missing folder. If folder 7 moves to a path held by folder 3, its documents get folder_id 3,
    // row 7 goes and 3 is returned; row 3 keeps its own added_at and flags.
    if (auto st = run("UPDATE documents SET folder_id = ?1 WHERE folder_id = ?2", *holder, folder_id); !st) {
      return fail(st.error());
    }
    if (auto st = run("DELETE FROM folders WHERE id = ?1", folder_id, std::nullopt); !st) return fail(st.error());
  }
  if (auto st = tx->commit(); !st) return fail(st.error());
  return holder.value_or(folder_id);
}

// On a reader, as query_folders.
std::optional<std::string> folder_path_by_id(Db& db, std::int64_t folder_id) {
  auto r = db.read_connection();
  auto stmt = r->cached("SELECT path FROM folders WHERE id = ?1");
  if (!stmt) return std::nullopt;
  stmt->bind(1, folder_id);
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return stmt->column_text(0);
}

std::optional<std::int64_t> folder_id_of_path(Db& db, std::string_view path) {
  auto r = db.read_connection();
  {
    auto stmt = r->cached("SELECT folder_id FROM documents WHERE path = ?1");
    // A failed statement or a missing row is not the end: the name index is asked next. When both
    // know the path, the documents row wins.
    if (stmt) {
      stmt->bind(1, path);
      auto row = stmt->step();
      if (row && *row) return stmt->column_int(0);
    }
  }
  return name_index_link()->indexed_file_folder(path);
}

std::int64_t last_cache_ts(Db& db, std::int64_t folder_id) {
  // Reads through the writer, so it waits for a write in progress, such as set_last_cache_ts, and
  // sees its result.
  auto w = db.writer();
  auto stmt = w->cached("SELECT last_cache_ts FROM folders WHERE id = ?1");
  if (!stmt) return 0;
  stmt->bind(1, folder_id);
  auto row = stmt->step();
  if (!row || !*row) return 0;
  return stmt->column_int(0);
}

Status set_last_cache_ts(Db& db, std::int64_t folder_id, std::int64_t ts) {
  auto w = db.writer();
  // An unknown folder id matches no row, which still counts as success.
  auto stmt = w->cached("UPDATE folders SET last_cache_ts = ?1 WHERE id = ?2");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, ts).bind(2, folder_id);
  return stmt->run();
}

Status set_needs_reindex(Db& db, std::int64_t folder_id, bool flag) {
  auto w = db.writer();
  auto stmt = w->cached("UPDATE folders SET needs_reindex = ?1 WHERE id = ?2");
  if (!stmt) return fail(stmt.error());
  // Stored as 1 or 0; query_folders reads any value but 0 as true.
  stmt->bind(1, static_cast<std::int64_t>(flag ? 1 : 0)).bind(2, folder_id);
  return stmt->run();
}

}  // namespace sorvik::db
