// The full-text prefix rebuild, one short transaction at a time (see fts_rebuild.h).
#include "db/fts_rebuild.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "db/schema.h"
#include "db/sqlite.h"

namespace sorvik::db {
namespace {

constexpr std::string_view kNewTable = "doc_fts_rebuilt";
constexpr std::string_view kOldTable = "doc_fts_old";
constexpr std::string_view kProgress = "pending_fts_rebuild";
constexpr std::string_view kChanged = "fts_rebuild_changed";
constexpr std::array<std::string_view, 3> kNoteTriggers = {"fts_rebuild_note_insert", "fts_rebuild_note_update",
                                                           "fts_rebuild_note_delete"};
constexpr std::string_view kColumns = "title, content, title_ng, content_ng";
// The columns of documents that every writer of a doc_fts row writes with it; an update of the
// others alone (a name filled in, a path renamed) leaves the full-text row as it was.
constexpr std::string_view kWrittenWithText = "id, folder_id, ext, mtime, ctime, size, indexed_at, has_content, is_dir";

// The old table's parts that hold one row per document or per index page, emptied a step at a
// time before the table is dropped. The index keeps its averages (rowid 1) and its structure
// (rowid 10) to the end: dropping the table reads them.
struct OldPart {
  std::string_view table;
  std::string_view kept;
};
constexpr std::array<OldPart, 3> kOldParts = {OldPart{"doc_fts_old_content", ""}, OldPart{"doc_fts_old_docsize", ""},
                                              OldPart{"doc_fts_old_data", " AND id > 10"}};

Result<bool> schema_has(Connection& w, std::string_view type, std::string_view name) {
  auto stmt = w.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = ?1 AND name = ?2");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, type).bind(2, name);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  return *row && stmt->column_int(0) > 0;
}

// The first column of a one-row query with up to two bound integers; none for NULL.
Result<std::optional<std::int64_t>> query_optional_int(Connection& w, const std::string& sql, std::int64_t a = 0,
                                                       std::int64_t b = 0) {
  auto stmt = w.prepare(sql);
  if (!stmt) return fail(stmt.error());
  const int params = sqlite3_bind_parameter_count(stmt->get());
  if (params >= 1) stmt->bind(1, a);
  if (params >= 2) stmt->bind(2, b);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row || stmt->column_is_null(0)) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(stmt->column_int(0));
}

Status run_with(Connection& w, const std::string& sql, std::int64_t a, std::int64_t b = 0) {
  auto stmt = w.prepare(sql);
  if (!stmt) return fail(stmt.error());
  const int params = sqlite3_bind_parameter_count(stmt->get());
  if (params >= 1) stmt->bind(1, a);
  if (params >= 2) stmt->bind(2, b);
  return stmt->run();
}

Status drop_note_triggers(Connection& w) {
  for (auto name : kNoteTriggers) {
    if (auto st = w.exec(fmt::format("DROP TRIGGER IF EXISTS {}", name)); !st) return st;
  }
  return {};
}

// A statement of a trigger body that notes document `id` when it is behind the cursor. The
// triggers fire inside the writers' own statements, whose conflict handling would override an
// OR IGNORE here: a row already noted is skipped by the query instead.
std::string note_behind(std::string_view id) {
  return fmt::format(
      "INSERT INTO {changed}(id) SELECT {id} WHERE {id} <= (SELECT next_rowid FROM {progress}) "
      "AND NOT EXISTS (SELECT 1 FROM {changed} WHERE id = {id});",
      fmt::arg("changed", kChanged), fmt::arg("progress", kProgress), fmt::arg("id", id));
}

// The new table, the progress at 0, and the triggers that note documents written behind it.
Status start(Connection& w) {
  if (auto st = drop_note_triggers(w); !st) return st;
  return w.exec(
      fmt::format("DROP TABLE IF EXISTS {changed};"
                  "DROP TABLE IF EXISTS {new};"
                  "CREATE VIRTUAL TABLE {new} USING fts5({columns}, {options});"
                  "CREATE TABLE {changed}(id INTEGER PRIMARY KEY);"
                  "CREATE TABLE {progress}(next_rowid INTEGER NOT NULL);"
                  "INSERT INTO {progress} VALUES (0);"
                  "CREATE TRIGGER {t_insert} AFTER INSERT ON documents BEGIN {note_new} END;"
                  "CREATE TRIGGER {t_update} AFTER UPDATE OF {written} ON documents BEGIN {note_old} {note_new} END;"
                  "CREATE TRIGGER {t_delete} AFTER DELETE ON documents BEGIN {note_old} END;",
                  fmt::arg("changed", kChanged), fmt::arg("new", kNewTable), fmt::arg("columns", kColumns),
                  fmt::arg("options", DOC_FTS_OPTIONS), fmt::arg("progress", kProgress),
                  fmt::arg("t_insert", kNoteTriggers[0]), fmt::arg("t_update", kNoteTriggers[1]),
                  fmt::arg("t_delete", kNoteTriggers[2]), fmt::arg("note_new", note_behind("new.id")),
                  fmt::arg("note_old", note_behind("old.id")), fmt::arg("written", kWrittenWithText)));
}

// Rows of doc_fts that have a document, as the filter of a copy into the new table.
std::string copy_sql(std::string_view where) {
  return fmt::format(
      "INSERT INTO {new}(rowid, {columns}) SELECT rowid, {columns} FROM doc_fts "
      "WHERE {where} AND EXISTS (SELECT 1 FROM documents d WHERE d.id = doc_fts.rowid)",
      fmt::arg("new", kNewTable), fmt::arg("columns", kColumns), fmt::arg("where", where));
}

// Up to `rows` of the noted rows copied again (or left out, when their document went); how many
// were noted.
Result<std::int64_t> recopy_changed(Connection& w, std::int64_t rows) {
  auto upto = query_optional_int(
      w, fmt::format("SELECT max(id) FROM (SELECT id FROM {} ORDER BY id LIMIT ?1)", kChanged), rows);
  if (!upto) return fail(upto.error());
  if (!*upto) return std::int64_t{0};
  const std::string noted = fmt::format("(SELECT id FROM {} WHERE id <= ?1)", kChanged);
  if (auto st = run_with(w, fmt::format("DELETE FROM {} WHERE rowid IN {}", kNewTable, noted), **upto); !st)
    return fail(st.error());
  if (auto st = run_with(w, copy_sql(fmt::format("rowid IN {}", noted)), **upto); !st) return fail(st.error());
  if (auto st = run_with(w, fmt::format("DELETE FROM {} WHERE id <= ?1", kChanged), **upto); !st)
    return fail(st.error());
  return w.changes();
}

// Up to `rows` rows after the cursor copied, and the cursor moved past them; how many rows of
// doc_fts it passed.
Result<std::int64_t> copy_forward(Connection& w, std::int64_t rows) {
  auto cursor = query_optional_int(w, fmt::format("SELECT next_rowid FROM {}", kProgress));
  if (!cursor) return fail(cursor.error());
  const std::int64_t from = cursor->value_or(0);
  auto last = query_optional_int(
      w, "SELECT max(rowid) FROM (SELECT rowid FROM doc_fts WHERE rowid > ?1 ORDER BY rowid LIMIT ?2)", from, rows);
  if (!last) return fail(last.error());
  if (!*last) return std::int64_t{0};
  auto passed = query_optional_int(w, "SELECT count(*) FROM doc_fts WHERE rowid > ?1 AND rowid <= ?2", from, **last);
  if (!passed) return fail(passed.error());
  if (auto st = run_with(w, copy_sql("rowid > ?1 AND rowid <= ?2"), from, **last); !st) return fail(st.error());
  if (auto st = run_with(w, fmt::format("UPDATE {} SET next_rowid = ?1", kProgress), **last); !st)
    return fail(st.error());
  return passed->value_or(0);
}

// The new table takes the name doc_fts, with the delete trigger; the old one waits to be
// cleared under its own name. A trigger that names a table stops that table's rename, so the
// triggers go first.
Status swap(Connection& w) {
  if (auto st = drop_note_triggers(w); !st) return st;
  return w.exec(fmt::format(
      "DROP TRIGGER IF EXISTS {trigger};"
      "ALTER TABLE doc_fts RENAME TO {old};"
      "ALTER TABLE {new} RENAME TO doc_fts;"
      "{trigger_sql};"
      "DROP TABLE {changed};"
      "DROP TABLE {progress};",
      fmt::arg("trigger", DOC_FTS_TRIGGER), fmt::arg("old", kOldTable), fmt::arg("new", kNewTable),
      fmt::arg("trigger_sql", DOC_FTS_TRIGGER_SQL), fmt::arg("changed", kChanged), fmt::arg("progress", kProgress)));
}

// A step of copying: the noted rows, then the rows after the cursor. The step whose copies reach
// the end of both swaps the tables in the same transaction, so rows that other writers add
// meanwhile never keep the rebuild from ending.
Result<FtsRebuildStep> advance(Connection& w, std::int64_t rows) {
  auto recopied = recopy_changed(w, rows);
  if (!recopied) return fail(recopied.error());
  if (*recopied >= rows) return FtsRebuildStep::Recopied;
  auto copied = copy_forward(w, rows);
  if (!copied) return fail(copied.error());
  if (*copied >= rows) return FtsRebuildStep::Copied;
  if (auto st = swap(w); !st) return fail(st.error());
  return FtsRebuildStep::Swapped;
}

// Up to `rows` rows of the old table's first part that has any, or the table dropped when all
// are empty. A part that cannot be emptied row by row (its rows are not ours to change on this
// build of SQLite) leaves the whole table to the drop.
Status clear_old(Connection& w, std::int64_t rows) {
  // The parts differ in what a row costs (an index page against a row of sizes): a size that
  // suited the cheap part is not carried whole into the next.
  rows = std::min<std::int64_t>(rows, 4096);
  for (const OldPart& part : kOldParts) {
    auto has = schema_has(w, "table", part.table);
    if (!has) return fail(has.error());
    if (!*has) continue;
    auto upto = query_optional_int(
        w, fmt::format("SELECT max(id) FROM (SELECT id FROM {} WHERE 1{} ORDER BY id LIMIT ?1)", part.table, part.kept),
        rows);
    if (!upto) break;
    if (!*upto) continue;
    if (!run_with(w, fmt::format("DELETE FROM {} WHERE id <= ?1{}", part.table, part.kept), **upto)) break;
    return {};
  }
  return w.exec(fmt::format("DROP TABLE {}", kOldTable));
}

}  // namespace

Result<bool> fts_rebuild_under_way(Connection& w) { return schema_has(w, "table", kProgress); }

Result<bool> fts_rebuild_clearing(Connection& w) { return schema_has(w, "table", kOldTable); }

std::string_view fts_rebuild_step_name(FtsRebuildStep step) {
  switch (step) {
    case FtsRebuildStep::Idle: return "none";
    case FtsRebuildStep::Started: return "start";
    case FtsRebuildStep::Copied: return "copy";
    case FtsRebuildStep::Recopied: return "copy again";
    case FtsRebuildStep::Swapped: return "swap";
    case FtsRebuildStep::Cleared: return "clear";
  }
  return "?";
}

Result<bool> fts_rebuild_due(Connection& w) {
  auto under_way = fts_rebuild_under_way(w);
  if (!under_way) return fail(under_way.error());
  if (*under_way) return false;
  auto sql = w.query_text("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'doc_fts'");
  if (!sql) return fail(sql.error());
  if (!sql->has_value() || (*sql)->find(DOC_FTS_PREFIX) != std::string::npos) return false;
  auto has = query_optional_int(w, "SELECT COUNT(*) FROM pragma_table_info('doc_fts') WHERE name = 'content_ng'");
  if (!has) return fail(has.error());
  return has->value_or(0) > 0;
}

Result<std::int64_t> fts_rebuild_cursor(Connection& w) {
  auto cursor = query_optional_int(w, fmt::format("SELECT next_rowid FROM {}", kProgress));
  if (!cursor) return fail(cursor.error());
  return cursor->value_or(0);
}

Result<FtsRebuildStep> fts_rebuild_step(Connection& w, std::int64_t rows) {
  rows = std::max<std::int64_t>(rows, 1);
  auto tx = Transaction::begin(w, "IMMEDIATE");
  if (!tx) return fail(tx.error());
  Result<FtsRebuildStep> step = FtsRebuildStep::Idle;
  auto under_way = fts_rebuild_under_way(w);
  if (!under_way) return fail(under_way.error());
  auto old_left = schema_has(w, "table", kOldTable);
  if (!old_left) return fail(old_left.error());
  if (*under_way) {
    step = advance(w, rows);
  } else if (*old_left) {
    const Status st = clear_old(w, rows);
    step = st ? Result<FtsRebuildStep>(FtsRebuildStep::Cleared) : Result<FtsRebuildStep>(fail(st.error()));
  } else {
    auto due = fts_rebuild_due(w);
    if (!due) return fail(due.error());
    if (*due) {
      const Status st = start(w);
      step = st ? Result<FtsRebuildStep>(FtsRebuildStep::Started) : Result<FtsRebuildStep>(fail(st.error()));
    }
  }
  if (!step) return step;
  if (auto st = tx->commit(); !st) return fail(st.error());
  return step;
}

Status abandon_fts_rebuild(Connection& w) {
  auto tx = Transaction::begin(w, "IMMEDIATE");
  if (!tx) return fail(tx.error());
  if (auto st = drop_note_triggers(w); !st) return st;
  if (auto st = w.exec(fmt::format("DROP TABLE IF EXISTS {}; DROP TABLE IF EXISTS {}; DROP TABLE IF EXISTS {};",
                                   kNewTable, kChanged, kProgress));
      !st)
    return st;
  return tx->commit();
}

Status note_fts_rows_changed(Connection& w, std::int64_t first, std::int64_t last) {
  auto under_way = fts_rebuild_under_way(w);
  if (!under_way) return fail(under_way.error());
  if (!*under_way) return {};
  return run_with(w,
                  fmt::format("INSERT OR IGNORE INTO {0}(id) SELECT rowid FROM doc_fts WHERE rowid >= ?1 "
                              "AND rowid <= min(?2, (SELECT next_rowid FROM {1}))",
                              kChanged, kProgress),
                  first, last);
}

}  // namespace sorvik::db
