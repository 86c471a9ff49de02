// The purge thread of superseded documents rows.
#include "names/purge.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/log.h"
#include "db/db.h"
#include "db/documents.h"
#include "db/folders.h"
#include "db/maintenance.h"
#include "names/registry.h"

namespace sorvik::names {
namespace {

using namespace std::chrono_literals;

// A database that stays busy this long (the maintenance pass's vacuum of a large file, another
// program holding it) ends this run's purge; the next start's load starts it again.
constexpr auto kBusyGiveUp = 10min;
constexpr auto kFirstBusyPause = 100ms;
constexpr auto kLongestBusyPause = 2s;

// Why a purge stopped before its folder's rows were gone, on standard error and in the
// application log; the next start purges what is left.
void report_stop(std::int64_t folder_id, std::string_view why) {
  const std::string line = fmt::format(
      "[names] purge of old SQLite rows stopped folder_id={}: {}; it resumes at the next start", folder_id, why);
  diag_line(line);
  append_app_log("startup", line);
}

// The pauses between tries at a busy database, growing to kLongestBusyPause, and the time
// given up after. ready() is false once the database has been busy for kBusyGiveUp.
class BusyWait {
 public:
  bool ready() {
    const auto now = clock().steady_now();
    if (!busy_) since_ = now;
    busy_ = true;
    if (now - since_ >= kBusyGiveUp) return false;
    clock().sleep_for(pause_);
    pause_ = std::min<std::chrono::milliseconds>(pause_ * 2, kLongestBusyPause);
    return true;
  }
  void reset() {
    busy_ = false;
    pause_ = kFirstBusyPause;
  }

 private:
  bool busy_ = false;
  std::chrono::steady_clock::time_point since_{};
  std::chrono::milliseconds pause_ = kFirstBusyPause;
};

// One batch: deletes up to 5000 of the folder's rows; the number found, or an error. The
// transaction takes the write lock when it begins: a deferred one that read first could not
// write after another connection (the vacuum) committed in between, and would fail at once.
Result<std::size_t> purge_batch(db::Db& db, std::int64_t folder_id) {
  auto w = db.writer();
  auto tx = db::Transaction::begin(*w, "IMMEDIATE");
  if (!tx) return fail(tx.error());
  std::vector<std::int64_t> ids;
  {
    auto sel = w->cached("SELECT id FROM documents WHERE folder_id = ?1 LIMIT 5000");
    if (!sel) return fail(sel.error());
    sel->bind(1, folder_id);
    while (true) {
      auto row = sel->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      ids.push_back(sel->column_int(0));
    }
  }
  for (const auto id : ids) {
    auto fts = w->cached("DELETE FROM doc_fts WHERE rowid = ?1");
    if (!fts) return fail(fts.error());
    fts->bind(1, id);
    if (auto st = fts->run(); !st) return fail(st.error());
    auto doc = w->cached("DELETE FROM documents WHERE id = ?1");
    if (!doc) return fail(doc.error());
    doc->bind(1, id);
    if (auto st = doc->run(); !st) return fail(st.error());
  }
  if (auto st = tx->commit(); !st) return fail(st.error());
  return ids.size();
}

// The thread's own handle, waiting while the file is busy.
std::shared_ptr<db::Db> open_own_handle(const std::filesystem::path& db_path, std::int64_t folder_id) {
  BusyWait busy;
  while (true) {
    auto opened = db::Db::open(db_path);
    if (opened) return *opened;
    if (!opened.error().is_db_busy()) {
      report_stop(folder_id, "the database could not be opened: " + opened.error().text());
      return nullptr;
    }
    if (!busy.ready()) {
      report_stop(folder_id, "the database stayed busy");
      return nullptr;
    }
  }
}

// Deletes the folder's rows batch by batch while it keeps its name index and its path. A busy
// database is waited for and the batch tried again; any other failure ends the run with its
// reason in the log.
void purge_batches(db::Db& db, const std::string& folder_path, std::int64_t folder_id) {
  BusyWait busy;
  while (true) {
    if (!name_index_by_folder(folder_id)) return;
    const auto now_path = db::folder_path_by_id(db, folder_id);
    if (!now_path || *now_path != folder_path) return;
    auto found = purge_batch(db, folder_id);
    if (!found && found.error().is_db_busy()) {
      if (busy.ready()) continue;
      report_stop(folder_id, "the database stayed busy (" + found.error().text() + ")");
      return;
    }
    if (!found) {
      report_stop(folder_id, found.error().text());
      return;
    }
    busy.reset();
    if (*found == 0) return;
    clock().sleep_for(20ms);
  }
}

void purge_thread(std::filesystem::path db_path, std::string folder_path, std::int64_t folder_id) {
  try {
    const auto db = open_own_handle(db_path, folder_id);
    if (!db) return;
    purge_batches(*db, folder_path, folder_id);
    (void)db::incremental_vacuum(*db);
    std::fprintf(stderr, "[names] old SQLite rows purged folder_id=%lld\n", static_cast<long long>(folder_id));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[names] purge failed folder_id=%lld: %s\n", static_cast<long long>(folder_id), e.what());
  }
}

}  // namespace

void purge_old_rows(const std::shared_ptr<db::Db>& db, std::int64_t folder_id) {
  if (!db || !db::folder_has_documents(*db, folder_id)) return;
  auto path = db::folder_path_by_id(*db, folder_id);
  if (!path) return;
  std::thread(purge_thread, db->path(), std::move(*path), folder_id).detach();
}

}  // namespace sorvik::names
