// Migrations of older database files: the additive steps inside Db::open and the resumable
// batch jobs (title n-gram rebuild, file-name backfill) that run on their own thread.
#include "db/migrate.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/log.h"
#include "core/process.h"
#include "db/db.h"
#include "db/fts_rebuild.h"
#include "db/schema.h"
#include "db/sqlite.h"
#include "platform/mounts/mounts.h"
#include "platform/mounts/network_path.h"

namespace sorvik::db {
namespace {

// "12.5ms", "1.25s", "830µs", "70ns": the largest unit that keeps a whole part, exact fraction.
std::string format_elapsed(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count() < 0 ? 0 : d.count();
  auto with_fraction = [](std::int64_t whole, std::int64_t frac, int digits, const char* unit) {
    if (frac == 0) return fmt::format("{}{}", whole, unit);
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return fmt::format("{}.{}{}", whole, f, unit);
  };
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
  return fmt::format("{}ns", ns);
}

// COUNT(*) of a column in a table, through pragma_table_info.
Result<std::int64_t> column_count(Connection& w, std::string_view table, std::string_view column) {
  auto stmt = w.prepare("SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = ?2");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, table).bind(2, column);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(AppError::db("query returned no rows"));
  return stmt->column_int(0);
}

// Adds a column when the probe finds it missing; returns whether it was added.
Result<bool> add_column_if_missing(Connection& w, std::string_view table, std::string_view column,
                                   std::string_view alter) {
  auto n = column_count(w, table, column);
  if (!n) return fail(n.error());
  if (*n > 0) return false;
  if (auto st = w.exec(alter); !st) return fail(st.error());
  return true;
}

Result<std::int64_t> table_exists(Connection& w, std::string_view name) {
  auto stmt = w.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, name);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(AppError::db("query returned no rows"));
  return stmt->column_int(0);
}

// Steps 3 to 6 shared by both full-text rebuilds: copy the old texts aside and drop the table.
Status stash_fts_texts(Connection& w) {
  if (auto st = w.exec("BEGIN IMMEDIATE"); !st) return st;
  auto n = column_count(w, "documents", "_mig_title");
  if (!n) return fail(n.error());
  if (*n == 0) {
    if (auto st = w.exec("ALTER TABLE documents ADD COLUMN _mig_title TEXT DEFAULT ''"); !st) return st;
    if (auto st = w.exec("ALTER TABLE documents ADD COLUMN _mig_content TEXT DEFAULT ''"); !st) return st;
  }
  if (auto st = w.exec("UPDATE documents SET "
                       "_mig_title = COALESCE((SELECT title FROM doc_fts WHERE doc_fts.rowid = documents.id), ''), "
                       "_mig_content = COALESCE((SELECT content FROM doc_fts WHERE doc_fts.rowid = documents.id), '')");
      !st)
    return st;
  return w.exec("DROP TABLE doc_fts");
}

void drop_stash_columns(Connection& w) {
  (void)w.exec("ALTER TABLE documents DROP COLUMN _mig_title");
  (void)w.exec("ALTER TABLE documents DROP COLUMN _mig_content");
}

// Runs a rebuild body; any error rolls back the open transaction before it is returned.
template <class Body>
Status in_rebuild(Connection& w, Body body) {
  Status st = body();
  if (!st) w.rollback_if_open();
  return st;
}

void perf_log(std::string_view message) { append_app_log("perf", message); }

// The end of a long rebuild: its time on standard error (what) and in the perf log (key).
template <class Start>
void log_rebuild_time(std::string_view what, std::string_view key, Start start) {
  const auto elapsed = clock().steady_now() - start;
  diag("{} complete in {}", what, format_elapsed(elapsed));
  perf_log(fmt::format("{}={}", key, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
}

}  // namespace

Status migrate_fts_prefix(Connection& w) {
  auto sql = w.query_text("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'doc_fts'");
  if (sql && sql->has_value() && (*sql)->find("prefix") != std::string::npos) return {};

  diag("migrating FTS5 schema to add prefix index (may take a moment on large DBs)...");
  const auto start = clock().steady_now();
  Status st = in_rebuild(w, [&]() -> Status {
    if (auto s = stash_fts_texts(w); !s) return s;
    if (auto s = w.exec("CREATE VIRTUAL TABLE doc_fts USING fts5(title, content, "
                        "tokenize = 'unicode61 remove_diacritics 2', prefix = '2 3')");
        !s)
      return s;
    if (auto s = w.exec("INSERT INTO doc_fts(rowid, title, content) "
                        "SELECT id, _mig_title, _mig_content FROM documents");
        !s)
      return s;
    return w.exec("COMMIT");
  });
  if (!st) return st;
  drop_stash_columns(w);
  diag("FTS5 prefix migration complete in {}", format_elapsed(clock().steady_now() - start));
  return {};
}

Status migrate_fts_bigrams(Connection& w) {
  auto has = column_count(w, "doc_fts", "title_ng");
  if (has && *has > 0) return {};

  diag("migrating FTS5 schema to add CJK bigram columns (may take minutes on large DBs)...");
  const auto start = clock().steady_now();
  Status st = in_rebuild(w, [&]() -> Status {
    if (auto s = stash_fts_texts(w); !s) return s;
    if (auto s = w.exec(fmt::format("CREATE VIRTUAL TABLE doc_fts USING fts5(title, content, title_ng, content_ng, {})",
                                    DOC_FTS_OPTIONS));
        !s)
      return s;
    if (auto s = w.exec("INSERT INTO doc_fts(rowid, title, content, title_ng, content_ng) "
                        "SELECT id, _mig_title, _mig_content, name_ngrams(_mig_title), "
                        "cjk_bigrams(_mig_content) FROM documents");
        !s)
      return s;
    return w.exec("COMMIT");
  });
  if (!st) return st;
  drop_stash_columns(w);
  log_rebuild_time("FTS5 bigram migration", "fts_bigram_migration_ms", start);
  return {};
}

Status migrate_fts_follows_documents(Connection& w) {
  auto has = w.query_int(
      fmt::format("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name = '{}'", DOC_FTS_TRIGGER));
  if (!has) return fail(has.error());
  if (*has > 0) return {};
  auto due = fts_rebuild_due(w);
  if (!due) return fail(due.error());
  auto under_way = fts_rebuild_under_way(w);
  if (!under_way) return fail(under_way.error());
  const bool rebuild_leaves_orphans = *due || *under_way;
  return in_rebuild(w, [&]() -> Status {
    if (auto s = w.exec("BEGIN IMMEDIATE"); !s) return s;
    if (!rebuild_leaves_orphans) {
      if (auto s = w.exec("DELETE FROM doc_fts WHERE rowid NOT IN (SELECT id FROM documents)"); !s) return s;
    }
    if (auto s = w.exec(DOC_FTS_TRIGGER_SQL); !s) return s;
    return w.exec("COMMIT");
  });
}

Status migrate_search_indexes(Connection& w) {
  // The extension index only makes searches faster: a file that cannot take it now (a full
  // disk) still opens and searches as before, and the next open tries again. The full-text
  // rebuild is left to the migration thread (rebuild_fts_prefixes_when_room).
  if (auto st = w.exec(EXT_INDEX_SQL); !st) diag("extension index not made: {}", st.error().text());
  return migrate_fts_follows_documents(w);
}

namespace {

// Where an earlier version kept the room a rebuild waited for; dropped once nothing waits.
constexpr std::string_view kRebuildWait = "fts_rebuild_wait";

// The database and its log on the disk, in bytes.
std::uint64_t database_bytes(const std::filesystem::path& file) {
  std::uint64_t total = 0;
  for (const char* side : {"", "-wal"}) {
    struct stat st {};
    // fs-gate: own the database's files in the data folder
    if (::stat((file.string() + side).c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

// A failure for want of room on the disk.
bool out_of_space(const AppError& e) {
  return (e.kind() == AppError::Kind::Db && (e.sqlite_code() & 0xff) == SQLITE_FULL) ||
         e.text().find(std::strerror(ENOSPC)) != std::string::npos;
}

// The free space a rebuild begins with: a second copy of the index is written beside the first,
// with longer prefix lists, so as much again as the database holds and a quarter more.
std::uint64_t room_for_rebuild(std::uint64_t db_bytes) { return db_bytes + db_bytes / 4; }

// After a step that found the disk full: the log's pages go back to the disk and the part
// already built goes, so that it holds no room; the next start begins again when there is room.
void give_up_for_room(Connection& w) {
  (void)w.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  if (auto st = abandon_fts_rebuild(w); !st) {
    diag("full-text prefix rebuild: the part built stays until the next start ({})", st.error().text());
  }
}

}  // namespace

std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& file) {
  struct statvfs vfs {};
  // fs-gate: own the database's folder (the data folder)
  if (::statvfs(file.parent_path().c_str(), &vfs) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

namespace {

bool stopping(const MigrationOptions& o) { return o.stop && o.stop(); }

// The steps of a rebuild that ended, old table cleared: how many, and the longest hold of the
// writer among them.
void log_rebuild_steps(std::int64_t steps, std::chrono::nanoseconds longest) {
  const auto longest_ms = std::chrono::duration_cast<std::chrono::milliseconds>(longest).count();
  diag("full-text prefix rebuild: {} steps, the longest held the writer {} ms", steps, longest_ms);
  perf_log(fmt::format("fts_prefix_rebuild_steps={} longest_step_ms={}", steps, longest_ms));
}

// The size of the next rebuild step: halved after a step that held the writer longer than the
// target, doubled after one that held it less than half of it. Not below 512 rows: a step that
// ran long because the index merged its segments in it would otherwise leave smaller steps,
// each a small segment more, and more merging.
std::int64_t next_step_rows(std::int64_t rows, std::chrono::nanoseconds took, std::chrono::milliseconds target) {
  if (target.count() <= 0) return rows;
  if (took > target) return std::max<std::int64_t>(rows / 2, 512);
  if (took * 2 < target) return std::min<std::int64_t>(rows * 2, 1 << 14);
  return rows;
}

// What this start finds of the rebuild, read under the writer: whether one is to begin (and
// may, as far as room goes), is under way (from which row), or has only the old table left.
struct RebuildLook {
  bool due = false;
  bool under_way = false;
  bool clearing = false;
  std::int64_t cursor = 0;
};

std::optional<RebuildLook> look_at_rebuild(Connection& w) {
  RebuildLook look;
  auto due = fts_rebuild_due(w);
  auto under_way = fts_rebuild_under_way(w);
  auto clearing = fts_rebuild_clearing(w);
  if (!due || !under_way || !clearing) return std::nullopt;
  look.due = *due;
  look.under_way = *under_way;
  look.clearing = *clearing;
  if (look.under_way) look.cursor = fts_rebuild_cursor(w).value_or(0);
  return look;
}

// A failed step: a disk too full gives the rebuild up until there is room; anything else is
// tried again at the next start, from the last committed step.
void rebuild_failed(Connection& w, const AppError& error) {
  if (!out_of_space(error)) {
    diag("full-text prefix rebuild failed, the index is kept as it was and the next start goes on: {}", error.text());
    return;
  }
  diag("full-text prefix rebuild failed for want of room, the index is kept as it was: {}", error.text());
  give_up_for_room(w);
}

}  // namespace

void rebuild_fts_prefixes_when_room(Db& db, const MigrationOptions& options) {
  std::optional<RebuildLook> look;
  {
    auto w = db.writer();
    look = look_at_rebuild(*w);
  }
  if (!look) return;
  if (!look->due && !look->under_way && !look->clearing) {
    auto w = db.writer();
    (void)w->exec(fmt::format("DROP TABLE IF EXISTS {}", kRebuildWait));
    return;
  }
  if (look->due) {
    const std::uint64_t needed = room_for_rebuild(database_bytes(db.path()));
    const std::uint64_t free_now = free_disk_bytes(db.path()).value_or(0);
    if (free_now < needed) {
      diag("full-text prefix rebuild waits for room: {} bytes free of {} needed on the disk of the database", free_now,
           needed);
      return;
    }
  }
  if (look->due) {
    diag(
        "rebuilding the full-text index with prefixes of one to four characters, in the background "
        "(searches answer from the index as it is meanwhile)...");
  } else if (look->under_way) {
    diag("resuming the full-text index rebuild after row {}", look->cursor);
  }
  const auto start = clock().steady_now();
  std::int64_t rows = std::max<std::int64_t>(options.fts_rows, 1);
  std::int64_t steps = 0;
  std::chrono::nanoseconds longest{0};
  for (;;) {
    if (stopping(options)) {
      diag("full-text prefix rebuild stopped at the close; the next start goes on from there");
      return;
    }
    Result<FtsRebuildStep> step = FtsRebuildStep::Idle;
    std::chrono::nanoseconds took{0};
    {
      auto w = db.writer();
      const auto step_start = clock().steady_now();
      step = fts_rebuild_step(*w, rows);
      took = clock().steady_now() - step_start;
      if (!step) {
        rebuild_failed(*w, step.error());
        return;
      }
      if (*step == FtsRebuildStep::Idle) {
        (void)w->exec(fmt::format("DROP TABLE IF EXISTS {}", kRebuildWait));
        if (steps > 0) log_rebuild_steps(steps, longest);
        return;
      }
    }
    ++steps;
    longest = std::max(longest, took);
    if (*step == FtsRebuildStep::Swapped) log_rebuild_time("full-text prefix rebuild", "fts_prefix_rebuild_ms", start);
    if (options.fts_step_time.count() > 0 && took > 3 * options.fts_step_time) {
      diag("full-text prefix rebuild: a step ({}, {} rows) held the writer {} ms", fts_rebuild_step_name(*step), rows,
           std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    }
    rows = next_step_rows(rows, took, options.fts_step_time);
    if (options.after_fts_step) options.after_fts_step(*step);
    clock().sleep_for(options.pause);
  }
}

Status flag_local_roots_for_reindex(Connection& w) {
  std::vector<std::int64_t> ids;
  {
    auto stmt = w.prepare("SELECT id, path FROM folders");
    if (!stmt) return fail(stmt.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      if (stmt->column_type(1) != SQLITE_TEXT) continue;
      std::string path = stmt->column_text(1);
      // A drive root by the mount table, in whichever form it was stored ("/mnt/data" too).
      if (mounts::drive_form(path) && !is_network_path(path)) ids.push_back(stmt->column_int(0));
    }
  }
  for (std::int64_t id : ids) {
    auto stmt = w.prepare("UPDATE folders SET needs_reindex = 1 WHERE id = ?1");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, id);
    if (auto st = stmt->run(); !st) return st;
  }
  return {};
}

Status migrate(Connection& w, std::int64_t user_version) {
  auto step = [&](std::string_view table, std::string_view column, std::string_view alter,
                  std::string_view backfill) -> Status {
    auto added = add_column_if_missing(w, table, column, alter);
    if (!added) return fail(added.error());
    if (*added && !backfill.empty()) return w.exec(backfill);
    return {};
  };
  if (auto st =
          step("documents", "has_content", "ALTER TABLE documents ADD COLUMN has_content INTEGER NOT NULL DEFAULT 0",
               "UPDATE documents SET has_content = 1");
      !st)
    return st;
  if (auto st = step("folders", "last_cache_ts",
                     "ALTER TABLE folders ADD COLUMN last_cache_ts INTEGER NOT NULL DEFAULT 0", "");
      !st)
    return st;
  if (auto st = step("folders", "needs_reindex",
                     "ALTER TABLE folders ADD COLUMN needs_reindex INTEGER NOT NULL DEFAULT 0", "");
      !st)
    return st;
  if (auto st = step("documents", "ctime", "ALTER TABLE documents ADD COLUMN ctime INTEGER NOT NULL DEFAULT 0",
                     "UPDATE documents SET ctime = mtime WHERE ctime = 0");
      !st)
    return st;

  auto had_title_ng = column_count(w, "doc_fts", "title_ng");
  if (!had_title_ng) return fail(had_title_ng.error());
  if (auto st = migrate_fts_prefix(w); !st) return st;
  if (auto st = migrate_fts_bigrams(w); !st) return st;

  if (auto st = step("documents", "is_dir", "ALTER TABLE documents ADD COLUMN is_dir INTEGER NOT NULL DEFAULT 0", "");
      !st)
    return st;

  if (user_version == 1 || user_version == 2) {
    if (*had_title_ng > 0) {
      if (auto st = w.exec("CREATE TABLE IF NOT EXISTS pending_title_ngrams(next_rowid INTEGER NOT NULL);"
                           "DELETE FROM pending_title_ngrams;"
                           "INSERT INTO pending_title_ngrams VALUES (0);");
          !st)
        return st;
    }
    if (auto st = flag_local_roots_for_reindex(w); !st) return st;
  }

  auto has_name = column_count(w, "documents", "name");
  if (!has_name) return fail(has_name.error());
  if (*has_name == 0) {
    Status st = w.exec(
        "BEGIN IMMEDIATE;"
        "ALTER TABLE documents ADD COLUMN name TEXT;"
        "CREATE TABLE IF NOT EXISTS pending_names(next_id INTEGER NOT NULL);"
        "DELETE FROM pending_names;"
        "INSERT INTO pending_names VALUES (0);"
        "COMMIT;");
    if (!st) {
      w.rollback_if_open();
      return st;
    }
  } else {
    if (auto st = w.exec(NAME_INDEX_SQL); !st) return st;
    auto pending = table_exists(w, "pending_names");
    if (!pending) return fail(pending.error());
    if (*pending == 0) {
      auto probe = w.query_int("SELECT 1 FROM documents WHERE name IS NULL LIMIT 1");
      if (probe) {
        if (auto st = w.exec("CREATE TABLE pending_names(next_id INTEGER NOT NULL);"
                             "INSERT INTO pending_names VALUES (0);");
            !st)
          return st;
      }
    }
  }

  if (auto st = w.exec("DROP INDEX IF EXISTS idx_documents_folder"); !st) return st;
  return w.exec(fmt::format("PRAGMA user_version = {}", SCHEMA_VERSION));
}

// ---- resumable jobs ----

namespace {

enum class BatchOutcome { More, Done };

Result<BatchOutcome> title_ngram_batch(Connection& w, std::int64_t batch) {
  auto tx = Transaction::begin(w);
  if (!tx) return fail(tx.error());

  std::int64_t cursor = std::numeric_limits<std::int64_t>::max();
  if (auto c = w.query_int("SELECT next_rowid FROM pending_title_ngrams")) cursor = *c;

  auto last_stmt =
      w.prepare("SELECT max(rowid) FROM (SELECT rowid FROM doc_fts WHERE rowid > ?1 ORDER BY rowid LIMIT ?2)");
  if (!last_stmt) return fail(last_stmt.error());
  last_stmt->bind(1, cursor).bind(2, batch);
  auto row = last_stmt->step();
  if (!row) return fail(row.error());
  const bool has_last = *row && !last_stmt->column_is_null(0);
  const std::int64_t last = has_last ? last_stmt->column_int(0) : 0;
  last_stmt = Statement();

  if (!has_last) {
    if (auto st = w.exec("DROP TABLE pending_title_ngrams"); !st) return fail(st.error());
    if (auto st = tx->commit(); !st) return fail(st.error());
    return BatchOutcome::Done;
  }
  auto upd = w.prepare(
      "UPDATE doc_fts SET title_ng = name_ngrams(COALESCE(title, '')) "
      "WHERE rowid > ?1 AND rowid <= ?2 AND title_ng IS NOT name_ngrams(COALESCE(title, ''))");
  if (!upd) return fail(upd.error());
  upd->bind(1, cursor).bind(2, last);
  if (auto st = upd->run(); !st) return fail(st.error());
  upd = Statement();
  if (auto st = note_fts_rows_changed(w, cursor + 1, last); !st) return fail(st.error());
  if (auto st = w.exec("DELETE FROM pending_title_ngrams"); !st) return fail(st.error());
  auto ins = w.prepare("INSERT INTO pending_title_ngrams VALUES (?1)");
  if (!ins) return fail(ins.error());
  ins->bind(1, last);
  if (auto st = ins->run(); !st) return fail(st.error());
  if (auto st = tx->commit(); !st) return fail(st.error());
  return BatchOutcome::More;
}

void run_title_ngram_job(Db& db, const MigrationOptions& opt) {
  for (;;) {
    if (stopping(opt)) return;
    Result<BatchOutcome> outcome = BatchOutcome::Done;
    {
      auto w = db.writer();
      auto exists = table_exists(*w, "pending_title_ngrams");
      if (exists && *exists == 0) return;
      outcome = exists ? title_ngram_batch(*w, opt.title_batch) : Result<BatchOutcome>(fail(exists.error()));
    }
    if (!outcome) {
      diag("[v3] title n-gram rebuild 실패 (다음 실행에 이어서): {}", outcome.error().text());
      return;
    }
    if (*outcome == BatchOutcome::Done) {
      diag("[v3] title n-gram rebuild done");
      return;
    }
    if (opt.after_batch) opt.after_batch();
    clock().sleep_for(opt.pause);
  }
}

Result<BatchOutcome> name_batch(Db& db, Connection& w, std::int64_t batch) {
  auto tx = Transaction::begin(w);
  if (!tx) return fail(tx.error());

  std::int64_t cursor = 0;
  {
    auto stmt = w.prepare("SELECT next_id FROM pending_names");
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (*row) cursor = stmt->column_int(0);
  }

  auto last_stmt = w.prepare("SELECT max(id) FROM (SELECT id FROM documents WHERE id > ?1 ORDER BY id LIMIT ?2)");
  if (!last_stmt) return fail(last_stmt.error());
  last_stmt->bind(1, cursor).bind(2, batch);
  auto row = last_stmt->step();
  if (!row) return fail(row.error());
  const bool has_last = *row && !last_stmt->column_is_null(0);
  const std::int64_t last = has_last ? last_stmt->column_int(0) : 0;
  last_stmt = Statement();

  auto set_progress = [&](std::int64_t value) -> Status {
    if (auto st = w.exec("DELETE FROM pending_names"); !st) return st;
    auto ins = w.prepare("INSERT INTO pending_names VALUES (?1)");
    if (!ins) return fail(ins.error());
    ins->bind(1, value);
    return ins->run();
  };

  if (has_last) {
    auto upd = w.prepare("UPDATE documents SET name = file_name(path) WHERE id > ?1 AND id <= ?2 AND name IS NULL");
    if (!upd) return fail(upd.error());
    upd->bind(1, cursor).bind(2, last);
    if (auto st = upd->run(); !st) return fail(st.error());
    if (auto st = set_progress(last); !st) return fail(st.error());
    if (auto st = tx->commit(); !st) return fail(st.error());
    return BatchOutcome::More;
  }

  // Past the end: rows written behind the cursor while it ran need one more pass from the start.
  auto probe = w.prepare("SELECT 1 FROM documents WHERE name IS NULL LIMIT 1");
  if (!probe) return fail(probe.error());
  auto found = probe->step();
  if (!found) return fail(found.error());
  probe = Statement();
  if (*found && cursor >= 1) {
    if (auto st = set_progress(0); !st) return fail(st.error());
    if (auto st = tx->commit(); !st) return fail(st.error());
    return BatchOutcome::More;
  }
  if (auto st = w.exec(NAME_INDEX_SQL); !st) return fail(st.error());
  if (auto st = w.exec("DROP TABLE IF EXISTS pending_names"); !st) return fail(st.error());
  if (auto st = tx->commit(); !st) return fail(st.error());
  db.clear_names_pending();
  return BatchOutcome::Done;
}

void run_name_backfill(Db& db, const MigrationOptions& opt) {
  while (db.names_pending() && !stopping(opt)) {
    Result<BatchOutcome> outcome = BatchOutcome::Done;
    {
      auto w = db.writer();
      outcome = name_batch(db, *w, opt.names_batch);
    }
    if (!outcome) {
      diag("[v4] file name backfill 실패 (다음 실행에 이어서): {}", outcome.error().text());
      return;
    }
    if (*outcome == BatchOutcome::Done) {
      diag("[v4] file name backfill done");
      return;
    }
    if (opt.after_batch) opt.after_batch();
    clock().sleep_for(opt.pause);
  }
}

}  // namespace

void resume_migrations(const std::shared_ptr<Db>& db, const MigrationOptions& options) {
  rebuild_fts_prefixes_when_room(*db, options);
  run_title_ngram_job(*db, options);
  run_name_backfill(*db, options);
}

Status start_migration_thread(std::shared_ptr<Db> db, std::function<bool()> stop) {
  try {
    std::thread([db = std::move(db), stop = std::move(stop)]() {
      try {
        MigrationOptions options;
        options.stop = stop;
        resume_migrations(db, options);
      } catch (const std::exception& e) {
        diag("[migrate] unexpected error: {}", e.what());
      } catch (...) {
        diag("[migrate] unexpected error");
      }
    }).detach();
  } catch (const std::system_error& e) {
    return fail(AppError::io(e.code()));
  }
  return {};
}

}  // namespace sorvik::db
