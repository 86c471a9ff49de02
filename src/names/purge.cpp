// The purge thread of superseded documents rows.
#include "names/purge.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "core/clock.h"
#include "db/db.h"
#include "db/documents.h"
#include "db/folders.h"
#include "db/maintenance.h"
#include "names/registry.h"

namespace sorvik::names {
namespace {

// One batch: deletes up to 5000 of the folder's rows; the number found, or an error.
Result<std::size_t> purge_batch(db::Db& db, std::int64_t folder_id) {
  auto w = db.writer();
  auto tx = db::Transaction::begin(*w);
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

void purge_thread(std::filesystem::path db_path, std::string folder_path, std::int64_t folder_id) {
  try {
    auto opened = db::Db::open(db_path);
    if (!opened) return;
    db::Db& db = **opened;
    while (true) {
      if (!name_index_by_folder(folder_id)) break;
      const auto now_path = db::folder_path_by_id(db, folder_id);
      if (!now_path || *now_path != folder_path) break;
      auto found = purge_batch(db, folder_id);
      if (!found || *found == 0) break;
      clock().sleep_for(std::chrono::milliseconds(20));
    }
    (void)db::incremental_vacuum(db);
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
