// Statements on outside_deaths.
#include "db/outside_deaths.h"

#include "db/db.h"

namespace sorvik::db {

// Collects the folder's rows into one map; a failing step returns its error alone and the rows
// read so far are dropped. The statement is borrowed from the connection's cache, so `stmt` is
// declared after `r`: it is destroyed first and resets while the connection is still held.
Result<OutsideDeathsByPath> folder_outside_deaths(Db& db, std::int64_t folder_id) {
  auto r = db.read_connection();
  auto stmt = r->cached("SELECT path, size, mtime, deaths FROM outside_deaths WHERE folder_id = ?1");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, folder_id);
  OutsideDeathsByPath records;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    records.insert_or_assign(stmt->column_text(0),
                             OutsideDeaths{stmt->column_int(1), stmt->column_int(2), stmt->column_int(3)});
  }
  return records;
}

// The conflict is on path alone, so a path has one row whatever its folder: saved for folder 3 and
// then for folder 7, it belongs to 7.
Status save_outside_deaths(Db& db, std::int64_t folder_id, std::string_view path, const OutsideDeaths& record) {
  auto w = db.writer();
  auto stmt = w->cached(
      "INSERT INTO outside_deaths(path, folder_id, size, mtime, deaths) VALUES (?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT(path) DO UPDATE SET folder_id = excluded.folder_id, size = excluded.size, "
      "mtime = excluded.mtime, deaths = excluded.deaths");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, path).bind(2, folder_id).bind(3, record.size).bind(4, record.mtime).bind(5, record.deaths);
  return stmt->run();
}

// A path without a row deletes nothing and still succeeds.
Status forget_outside_deaths(Db& db, std::string_view path) {
  auto w = db.writer();
  auto stmt = w->cached("DELETE FROM outside_deaths WHERE path = ?1");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, path);
  return stmt->run();
}

}  // namespace sorvik::db
