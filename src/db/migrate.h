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
#include "db/fts_rebuild.h"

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
// Makes doc_fts hold rows of documents only: once, the full-text rows without a document
// (left by a cascade from folders, or by a crash of an older program) are deleted and the
// trigger DOC_FTS_TRIGGER is made, which deletes a document's full-text row with it from then
// on. Counts without filters rely on it and need no join. While doc_fts waits for its prefix
// rebuild only the trigger is made: the rebuild leaves rows without a document behind, and
// the open does not read every full-text row to find them.
Status migrate_fts_follows_documents(Connection& writer);

// The free space, in bytes, of the file system holding a file; none when it cannot be read.
std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& file);

struct MigrationOptions {
  std::int64_t title_batch = 500;
  std::int64_t names_batch = 20000;
  // The full-text rebuild's first step size (rows copied or cleared) and the time a step
  // should hold the writer: the size is halved (not below 512) after a longer step and doubled
  // after one of less than half of it. A zero time keeps the size as it is.
  std::int64_t fts_rows = 1024;
  std::chrono::milliseconds fts_step_time{100};
  std::chrono::milliseconds pause{30};
  // Called after each committed batch of the title n-gram and file-name jobs, and after each
  // committed step of the full-text rebuild, with the writer free (tests use them to write, or
  // to stop a run, between batches).
  std::function<void()> after_batch;
  std::function<void(FtsRebuildStep)> after_fts_step;
  // Asked before each batch: true ends the jobs there (the program is closing); the next start
  // goes on from the last committed batch.
  std::function<bool()> stop;
};

// Rebuilds doc_fts with the prefix indexes of DOC_FTS_PREFIX when its definition lacks them, on
// the migration thread, in the steps of fts_rebuild.h: a start never waits for it, searches read
// the index as it is meanwhile, and other writers wait for one step at most. It begins only with
// room on the disk for a second copy of the index (as much again as the database holds, and a
// quarter more), and a start without that room says how much it waits for; a step that finds
// the disk full gives up what was built. Any other failure is tried again at the next start,
// from its last step.
void rebuild_fts_prefixes_when_room(Db& db, const MigrationOptions& options = {});

// The full-text prefix rebuild when it is due and there is room, then the title n-gram rebuild
// and the file-name backfill in committed batches.
void resume_migrations(const std::shared_ptr<Db>& db, const MigrationOptions& options = {});

// Starts resume_migrations on a detached thread holding its own reference to the Db; `stop`
// answers true once the program is closing.
Status start_migration_thread(std::shared_ptr<Db> db, std::function<bool()> stop);

}  // namespace sorvik::db
