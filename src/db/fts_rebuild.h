// The full-text rebuild that gives an earlier file's doc_fts the prefix indexes of
// DOC_FTS_PREFIX, in steps that each hold the writer for one short transaction, so that the
// program's other writers wait for one step at most and readers never wait.
//
// A new table "doc_fts_rebuilt" is filled from doc_fts in rowid order while doc_fts goes on
// serving searches and taking writes. The progress table "pending_fts_rebuild" holds the last
// rowid copied; triggers on documents note in "fts_rebuild_changed" every document written
// behind that point (every write of doc_fts goes with a write of its document row), and those
// rows are copied again. The step whose copies reach the end gives the new table the name
// doc_fts in the same transaction; the old one, renamed "doc_fts_old", is emptied in steps and
// dropped. Each step commits its progress: a run stopped between two steps goes on from there
// at the next start.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/errors.h"

namespace sorvik::db {

class Connection;

// What one step did.
enum class FtsRebuildStep {
  Idle,      // nothing to do: doc_fts has its prefix indexes and nothing is left to clear
  Started,   // the new table, the progress table and the triggers were made
  Copied,    // rows after the cursor were copied
  Recopied,  // rows written behind the cursor were copied again
  Swapped,   // the new table became doc_fts
  Cleared,   // a part of the old table was cleared, or the old table dropped
};

// doc_fts lacks the prefix indexes of DOC_FTS_PREFIX and is one that can be rebuilt from its
// own texts, and no rebuild of it is under way.
Result<bool> fts_rebuild_due(Connection& w);
// A rebuild is under way (its progress table exists).
Result<bool> fts_rebuild_under_way(Connection& w);
// The old table of a rebuild that ended is still to be cleared.
Result<bool> fts_rebuild_clearing(Connection& w);
// What a step did, for the log.
std::string_view fts_rebuild_step_name(FtsRebuildStep step);
// The last rowid the rebuild under way has copied.
Result<std::int64_t> fts_rebuild_cursor(Connection& w);

// One step, in its own immediate transaction on the writer: up to `rows` rows copied (noted ones
// first) or cleared, the swap when the copies reach the end, or the start when a rebuild is due.
// An error rolls the step back; the steps before it stay.
Result<FtsRebuildStep> fts_rebuild_step(Connection& w, std::int64_t rows);

// Gives up the rebuild under way (a disk too full for it): the new table, the progress and the
// triggers go in one transaction; doc_fts stays as it was.
Status abandon_fts_rebuild(Connection& w);

// For a writer that changes doc_fts rows without writing their documents rows (the title
// n-gram job): the rows from `first` to `last` are copied again if the rebuild has passed them.
Status note_fts_rows_changed(Connection& w, std::int64_t first, std::int64_t last);

}  // namespace sorvik::db
