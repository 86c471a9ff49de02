// Bringing older database files to the current layout: the quick additive steps that run
// inside Db::open, and the long rewrites that run afterwards in committed, resumable batches.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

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
// quick look when nothing is due): doc_fts made to follow documents (DOC_FTS_TRIGGER), and the
// extension index made when missing. A failed extension index is logged, never returned: the
// file then opens with the indexes it has. The trigger is required (counts without filters rely
// on it): its failure is returned. The long rebuild of doc_fts is not done here (see
// rebuild_fts_prefixes_when_room).
Status migrate_search_indexes(Connection& writer);
// Rebuilds doc_fts, in one transaction, when its prefix indexes are not DOC_FTS_PREFIX. Every
// row, orphans included, is copied as it is.
Status migrate_fts_prefix_indexes(Connection& writer);
// Makes doc_fts hold rows of documents only: once, the full-text rows without a document
// (left by a cascade from folders, or by a crash of an older program) are deleted and the
// trigger DOC_FTS_TRIGGER is made, which deletes a document's full-text row with it from then
// on. Counts without filters rely on it and need no join.
Status migrate_fts_follows_documents(Connection& writer);

// The free space, in bytes, of the file system holding a file; none when it cannot be read.
std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& file);

// Rebuilds doc_fts with the prefix indexes of DOC_FTS_PREFIX when its definition lacks them, on
// the migration thread: a start never waits for it, and searches read the index as it is
// meanwhile (the writer is held, readers go on). A rebuild that fails for lack of room on the
// disk (SQLITE_FULL, ENOSPC) is remembered in the database ("fts_rebuild_wait", the free space
// it waits for: what it had plus as much again as the database holds) and is not tried again
// until that much is free; any other failure is tried again at the next start, as before.
void rebuild_fts_prefixes_when_room(Db& db);

struct MigrationOptions {
  std::int64_t title_batch = 500;
  std::int64_t names_batch = 20000;
  std::chrono::milliseconds pause{30};
  // Called after each committed batch (tests use it to stop a run between batches).
  std::function<void()> after_batch;
};

// The full-text prefix rebuild when it is due and there is room, then the title n-gram rebuild
// and the file-name backfill in committed batches.
void resume_migrations(const std::shared_ptr<Db>& db, const MigrationOptions& options = {});

// Starts resume_migrations on a detached thread holding its own reference to the Db.
Status start_migration_thread(std::shared_ptr<Db> db);

}  // namespace sorvik::db
