// Checkpoints, the periodic checkpoint loop, the once-per-start maintenance pass with its
// "maintenance.json", the vacuum steps and the bulk index rebuild.
#include "db/maintenance.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/log.h"
#include "core/private_files.h"
#include "core/process.h"
#include "db/db.h"
#include "db/documents.h"
#include "db/migrate.h"
#include "db/schema.h"

namespace sorvik::db {
namespace {

using namespace std::chrono_literals;

void perf_line(std::string_view message) { append_app_log("perf", message); }

// Reads one stamp and falls back to 0 for a missing key, a fraction, a string or any other type,
// so a damaged value makes the task look long overdue instead of stopping the pass.
std::int64_t stamp_of(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    // An unsigned value above the signed maximum would turn negative in the cast;
    // 9223372036854775808, for one, is read as 0.
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

struct IntegrityOutcome {
  // This tells whether the check completed, not whether it passed: a check that finds issues still
  // returns true, and the pass then stamps it.
  bool ran = false;  // false when the check could not run at all
};

// The check uses a connection of its own, so the shared writer is not held while the whole file is
// read, and query_only keeps that connection from changing the database.
IntegrityOutcome integrity_check(Db& db, const std::filesystem::path& data_dir) {
  auto run = [&]() -> Result<std::vector<std::string>> {
    auto conn = Connection::open(db.path());
    if (!conn) return fail(conn.error());
    if (auto st = connection_pragmas(*conn); !st) return fail(st.error());
    if (auto st = conn->exec("PRAGMA query_only = ON"); !st) return fail(st.error());
    auto stmt = conn->prepare("PRAGMA integrity_check");
    if (!stmt) return fail(stmt.error());
    return next_text_column(*stmt);
  };
  auto rows = run();
  if (!rows) {
    diag("integrity_check failed: {}", rows.error().text());
    return {};
  }
  const bool ok = std::all_of(rows->begin(), rows->end(), [](const std::string& r) { return r == "ok"; });
  if (!ok) {
    std::string joined;
    for (std::size_t i = 0; i < rows->size(); ++i) {
      if (i) joined += " | ";
      joined += (*rows)[i];
    }
    std::string msg = fmt::format("DB integrity check found {} issue(s): {}", rows->size(), joined);
    diag("{}", msg);
    append_log(data_dir, "integrity", msg);
  }
  return {true};
}

void repair_orphans(Db& db) {
  std::int64_t count = 0;
  bool deleted = false;
  {
    // Counting and deleting happen under one hold of the writer, so no other user of it can add or
    // remove rows between them. The scope ends before the closing message is logged.
    auto w = db.writer();
    auto n = w->query_int(
        "SELECT COUNT(*) FROM doc_fts\n"
        "             WHERE rowid NOT IN (SELECT id FROM documents)");
    if (!n) return;
    count = *n;
    if (count > 0) {
      diag("FTS5 orphan rows: {} — deleting", count);
      deleted = w->exec("DELETE FROM doc_fts WHERE rowid NOT IN (SELECT id FROM documents)").has_value();
    }
  }
  if (count > 0 && deleted) diag("repaired {} FTS5 orphans on startup", count);
}

const char* yes_no(bool b) { return b ? "yes" : "no"; }

// The free space a rebuild of the file begins with: its pages in use are written twice, once
// into a temporary copy (in the temporary folder, which may be on the same disk) and once into
// the write-ahead log that carries the rebuilt file back.
std::uint64_t room_for_vacuum(std::uint64_t used_bytes) { return 2 * used_bytes; }

// More than `interval` seconds since `last`; a stamp in the future is never due.
bool is_due(std::int64_t now, std::int64_t last, std::int64_t interval) {
  if (last > now) return false;
  // Adding 1 to the interval turns "at least" into "more than": with a last stamp of 1000 and an
  // interval of 100, 1100 is not yet due and 1101 is. The subtraction is done in 128 bits because
  // a stamp read from the file may be hugely negative and overflow 64.
  return static_cast<__int128>(now) - last >= interval + 1;
}

}  // namespace

MaintenanceStamps read_maintenance_stamps(const std::filesystem::path& data_dir) {
  std::ifstream in(data_dir / MAINTENANCE_FILE, std::ios::binary);  // fs-gate: own the upkeep stamps in the data folder
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  // The last argument turns parse exceptions off; bad JSON comes back as a discarded value and
  // gives zero stamps, the same as a missing file.
  auto doc = nlohmann::json::parse(ss.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  return {stamp_of(doc, "last_integrity_ts"), stamp_of(doc, "last_vacuum_ts")};
}

void write_maintenance_stamps(const std::filesystem::path& data_dir, const MaintenanceStamps& s) {
  (void)private_files::write_private_file(
      data_dir / MAINTENANCE_FILE,
      fmt::format("{{\"last_integrity_ts\":{},\"last_vacuum_ts\":{}}}", s.last_integrity_ts, s.last_vacuum_ts));
}

Status checkpoint_wal(Db& db) {
  auto w = db.writer();
  // A passive checkpoint copies what it can without waiting for readers, and counts as success
  // here even when part of the log remains. The truncating form runs only when the passive
  // statement itself returns an error.
  if (w->exec("PRAGMA wal_checkpoint(PASSIVE);")) return {};
  return w->exec("PRAGMA wal_checkpoint(TRUNCATE);");
}

Status truncate_wal(Db& db) {
  auto w = db.writer();
  // SQLite reports a blocked checkpoint in the first column of the result row, not as a statement
  // error, so the value has to be tested as well as the call.
  auto busy = w->query_int("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!busy) return fail(busy.error());
  if (*busy != 0) return fail(AppError::db("the write-ahead log is in use and was not truncated", SQLITE_BUSY));
  return {};
}

// Runs until should_stop answers true; an empty function means it never ends. The question is
// asked on both sides of the sleep, so no checkpoint starts after a stop seen on waking, but a
// stop can take the full 300 seconds to be noticed.
void checkpoint_loop(const std::shared_ptr<Db>& db, const std::function<bool()>& should_stop) {
  for (;;) {
    if (should_stop && should_stop()) return;
    clock().sleep_for(300s);
    if (should_stop && should_stop()) return;
    const auto start = clock().steady_now();
    auto st = checkpoint_wal(*db);
    const auto ms = elapsed_ms(start);
    if (!st) {
      diag("[checkpoint/periodic] failed: {}", st.error().text());
      // A failed checkpoint is only logged; the next round tries again after the usual wait.
      continue;
    }
    if (ms > 100) {
      diag("[checkpoint/periodic] {}ms", ms);
      perf_line(fmt::format("checkpoint_periodic_ms={}", ms));
    }
  }
}

Status incremental_vacuum(Db& db) {
  std::int64_t mode = 0;
  {
    auto w = db.writer();
    auto m = w->query_int("PRAGMA auto_vacuum");
    if (!m) return fail(m.error());
    mode = *m;
  }
  if (mode != 2) return {};
  // Starting at the maximum keeps the first round from being mistaken for one without progress.
  std::int64_t previous = std::numeric_limits<std::int64_t>::max();
  for (;;) {
    std::int64_t free_pages = 0;
    {
      auto w = db.writer();
      auto stmt = w->prepare("PRAGMA incremental_vacuum(2000);");
      if (!stmt) return fail(stmt.error());
      if (auto st = stmt->run(); !st) return st;
      // The vacuum statement is released before the free pages are counted, so it is no longer
      // open on the connection when the next query runs.
      stmt = Statement();
      auto n = w->query_int("PRAGMA freelist_count");
      if (!n) return fail(n.error());
      free_pages = *n;
    }
    if (free_pages == 0) return {};
    // The loop ends when a round does not lower the count, for instance because other writers free
    // pages as fast as they are returned. From 5000 free pages an undisturbed run sees 3000, 1000
    // and 0.
    if (free_pages >= previous) return {};
    // The writer was released at the end of the block above, so other writers can get in during
    // this pause.
    clock().sleep_for(20ms);
    previous = free_pages;
  }
}

Status Db::vacuum_maintenance() {
  {
    auto w = writer();
    auto mode = w->query_int("PRAGMA auto_vacuum");
    if (!mode) return fail(mode.error());
    auto free_pages = w->query_int("PRAGMA freelist_count");
    if (!free_pages) return fail(free_pages.error());
    auto pages = w->query_int("PRAGMA page_count");
    if (!pages) return fail(pages.error());
    auto page_size = w->query_int("PRAGMA page_size");
    if (!page_size) return fail(page_size.error());
    // A file made without incremental mode (by an older start) can never give its free pages
    // back otherwise: it is rebuilt in that mode once, however few of its pages are free now.
    if (*mode != 2) {
      // Only pages in use count: 1000 pages with 200 free at 4096 bytes make 3276800 bytes used,
      // so 6553600 must be free on the disk. The clamps keep a negative difference from becoming a
      // huge unsigned number.
      const std::uint64_t used = static_cast<std::uint64_t>(std::max<std::int64_t>(*pages - *free_pages, 0)) *
                                 static_cast<std::uint64_t>(std::max<std::int64_t>(*page_size, 0));
      const std::uint64_t needed = room_for_vacuum(used);
      // Free space that cannot be read counts as 0, so the rebuild is put off rather than begun
      // blindly.
      const std::uint64_t free_now = free_disk_bytes(path_).value_or(0);
      if (free_now < needed) {
        diag("vacuum waits for room: {} bytes free of {} needed on the disk of the database", free_now, needed);
        return fail(AppError::db("not enough room on the disk to rebuild the database", SQLITE_FULL));
      }
      // The new auto_vacuum mode takes effect on an existing file only through the VACUUM that
      // follows it, so the order matters. temp_store is FILE meanwhile so that the temporary copy
      // of the database is not built in memory.
      auto st = w->exec(
          "PRAGMA temp_store = FILE; PRAGMA auto_vacuum = INCREMENTAL; VACUUM; PRAGMA temp_store = MEMORY;");
      if (!st) {
        (void)w->exec("PRAGMA temp_store = MEMORY;");
        return st;
      }
    }
  }
  // The block above has given the writer back by now; incremental_vacuum takes it anew for each
  // round. After a rebuild it normally finds no free pages and ends at once.
  return incremental_vacuum(*this);
}

// One startup pass: orphan repair, optimize, integrity check, vacuum, then the stamps. Failures in
// a task do not stop the later ones. The time is taken once, after the initial wait, and serves
// both the due tests and the new stamps, so a long pass is stamped with its beginning.
void maintenance_job(const std::shared_ptr<Db>& db, const std::filesystem::path& data_dir) {
  clock().sleep_for(10s);
  const std::int64_t now = now_unix();
  const MaintenanceStamps read = read_maintenance_stamps(data_dir);
  const auto pass_start = clock().steady_now();
  const bool integrity_due = is_due(now, read.last_integrity_ts, INTEGRITY_INTERVAL_S);
  const bool vacuum_due = is_due(now, read.last_vacuum_ts, VACUUM_INTERVAL_S);

  std::int64_t repair_ms = 0;
  if (integrity_due) {
    const auto t = clock().steady_now();
    repair_orphans(*db);
    repair_ms = elapsed_ms(t);
  }
  perf_line(fmt::format("integrity_repair_ms={} skipped={}", repair_ms, integrity_due ? 0 : 1));

  const auto opt_start = clock().steady_now();
  {
    // Optimize runs on every pass, whatever is due, and its failure is ignored. The scope returns
    // the writer before the integrity check begins.
    auto w = db->writer();
    (void)w->exec("PRAGMA optimize;");
  }
  const std::int64_t optimize_ms = elapsed_ms(opt_start);
  perf_line(fmt::format("optimize_ms={}", optimize_ms));

  std::int64_t integrity_ms = 0;
  bool integrity_ran = false;
  if (integrity_due) {
    const auto t = clock().steady_now();
    integrity_ran = integrity_check(*db, data_dir).ran;
    integrity_ms = elapsed_ms(t);
  }
  perf_line(fmt::format("integrity_check_ms={} skipped={}", integrity_ms, integrity_due ? 0 : 1));

  std::int64_t vacuum_ms = 0;
  bool vacuum_ok = false;
  if (vacuum_due) {
    const auto t = clock().steady_now();
    vacuum_ok = db->vacuum_maintenance().has_value();
    vacuum_ms = elapsed_ms(t);
  }
  perf_line(fmt::format("vacuum_ms={} skipped={}", vacuum_ms, vacuum_due ? 0 : 1));

  // Starting from the stamps just read keeps the old value for a task that was not due.
  MaintenanceStamps next = read;
  // A check that could not run at all is not stamped, so the next start tries again.
  if (integrity_due && integrity_ran) next.last_integrity_ts = now;
  // A failed vacuum gets a backdated stamp, so it is due again sooner than after a success but not
  // at once. With an interval of 100 and a backdate of 90, a failure at 1000 is stamped 910 and is
  // due from 1011.
  if (vacuum_due) next.last_vacuum_ts = vacuum_ok ? now : now - VACUUM_RETRY_BACKDATE_S;
  write_maintenance_stamps(data_dir, next);

  const std::int64_t total_ms = elapsed_ms(pass_start);
  diag("[startup] maintenance: repair={}ms optimize={}ms integrity={}ms vacuum={}ms total={}ms "
             "(integrity_skipped={} vacuum_skipped={})",
             repair_ms, optimize_ms, integrity_ms, vacuum_ms, total_ms, yes_no(!integrity_due),
             yes_no(!vacuum_due));
  perf_line(fmt::format("integrity_total_ms={}", total_ms));
}

void rebuild_bulk_indexes(Db& db) {
  const auto start = clock().steady_now();
  Status st;
  {
    auto w = db.writer();
    st = w->exec(BULK_INDEX_SQL);
    // The name indexes are built only after the bulk ones succeed and only when names are not
    // pending. Both batches share one hold of the writer, and an error in either reaches the log
    // but not the caller.
    if (st && !db.names_pending()) st = w->exec(NAME_INDEX_SQL);
  }
  if (!st) {
    diag("[index] bulk index rebuild failed: {}", st.error().text());
    return;
  }
  perf_line(fmt::format("bulk_index_rebuild_ms={}", elapsed_ms(start)));
}

}  // namespace sorvik::db
