// Saved change-journal positions: the loaded name index when the folder has one, else the
// folder_usn table. Updates are compare-and-set within the home that holds the position.
#include "db/journal.h"

#include "db/db.h"
#include "db/name_index_link.h"
#include "db/sqlite.h"

namespace sorvik::db {
namespace {

// A missing row and a failed query both give none, so a caller cannot tell them apart here.
std::optional<JournalPosition> read_folder_usn(Connection& w, std::int64_t folder_id) {
  auto stmt = w.cached("SELECT journal_id, usn FROM folder_usn WHERE folder_id = ?1");
  if (!stmt) return std::nullopt;
  stmt->bind(1, folder_id);
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  // SQLite integers are signed, so the unsigned journal id is stored by its bit pattern: an id of
  // 2^64 - 1 is kept as -1 and this cast turns it back.
  return JournalPosition{static_cast<std::uint64_t>(stmt->column_int(0)), stmt->column_int(1)};
}

}  // namespace

std::optional<JournalPosition> saved_journal_position(Db& db, std::int64_t folder_id) {
  auto loaded = name_index_link()->loaded_journal(folder_id);
  // The `loaded` flag decides, not the position: a loaded index without a position answers none,
  // and the table is not consulted.
  if (loaded.loaded) return loaded.position;
  auto w = db.writer();
  return read_folder_usn(*w, folder_id);
}

void update_saved_journal_position(Db& db, std::int64_t folder_id,
                                   const std::optional<JournalPosition>& expected,
                                   const std::optional<JournalPosition>& next) {
  if (name_index_link()->update_loaded_journal(folder_id, expected, next)) return;
  // The writer is held from the comparison to the save, so no other holder of it can change the
  // row between the two.
  auto w = db.writer();
  if (read_folder_usn(*w, folder_id) != expected) return;
  (void)save_folder_usn(*w, folder_id, next);
}

Status save_folder_usn(Connection& writer, std::int64_t folder_id,
                       const std::optional<JournalPosition>& position) {
  if (!position) {
    auto stmt = writer.cached("DELETE FROM folder_usn WHERE folder_id = ?1");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, folder_id);
    return stmt->run();
  }
  // The upsert keeps one row per folder: a second save for the same folder_id replaces journal_id
  // and usn in place.
  auto stmt = writer.cached(
      "INSERT INTO folder_usn(folder_id, journal_id, usn) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(folder_id) DO UPDATE SET journal_id = excluded.journal_id, usn = excluded.usn");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, folder_id)
      .bind(2, static_cast<std::int64_t>(position->journal_id))
      .bind(3, position->next_usn);
  return stmt->run();
}

}  // namespace sorvik::db
