// Bringing older database files to the current layout: the quick additive steps that run
// inside Db::open, and the long rewrites that run afterwards in committed, resumable batches.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/errors.h"

namespace sorvik::db {

class Db;
class Connection;

// The additive steps, on the writer, for a file whose user version is below the current one.
Status migrate(Connection& writer, std::int64_t user_version);
Status migrate_fts_prefix(Connection& writer);
Status migrate_fts_bigrams(Connection& writer);
Status flag_local_roots_for_reindex(Connection& writer);
// The search indexes a file of the current user version may predate, run at every open (a
// quick look when nothing is due): doc_fts rebuilt with its one-letter prefix index when its
// definition lacks it, and the extension index made when missing. A failure is logged, never
// returned: the file then opens with the indexes it has.
Status migrate_search_indexes(Connection& writer);
Status migrate_fts_initials(Connection& writer);

struct MigrationOptions {
  std::int64_t title_batch = 500;
  std::int64_t names_batch = 20000;
  std::chrono::milliseconds pause{30};
  // Called after each committed batch (tests use it to stop a run between batches).
  std::function<void()> after_batch;
};

// The title n-gram rebuild, then the file-name backfill, in committed batches.
void resume_migrations(const std::shared_ptr<Db>& db, const MigrationOptions& options = {});

// Starts resume_migrations on a detached thread holding its own reference to the Db.
Status start_migration_thread(std::shared_ptr<Db> db);

}  // namespace sorvik::db
