// The indexing job of one registered folder: the road choice, the content road's collection
// (a walk of the folder), its filters (nested registered folders, exclusions), the pruning and
// bulk-mode decisions, the batches and the closing steps with their event, summary line and
// log entries.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "db/documents.h"
#include "indexer/doc_entry.h"
#include "indexer/progress.h"

namespace sorvik::db { class Db; }

namespace sorvik::indexer {

// Entries at or above which a folder without rows is written in bulk mode.
inline constexpr std::size_t BULK_MODE_ENTRIES = 50'000;
// Rows written at or above which the full-text table is optimised after the job.
inline constexpr std::uint64_t FTS_OPTIMIZE_ROWS = 10'000;

// Runs the job; returns normally in every case but an exception escaping a thread of it.
IndexCounts index_folder(const std::shared_ptr<db::Db>& db, std::int64_t folder_id, const std::string& path,
                         const std::shared_ptr<ShellServices>& shell, bool force);

// Whether text is extracted from the files of a registered folder: not on the network and not
// a drive root.
bool folder_extracts_text(const std::string& folder_path);

// Deletes every stored path of `stamps` that is not a db_path of `entries`; 0 when the stamps
// are empty, the folder is no longer a directory, or on a database error.
std::uint64_t prune_missing(db::Db& db, const db::DocStamps& stamps, const std::vector<WalkEntry>& entries,
                            const std::string& folder_path);

// Paths of the registered folders strictly inside the folder.
std::vector<std::string> nested_folder_paths(db::Db& db, std::int64_t folder_id);

// Drops the entries that lie in one of the nested folders, then those the exclusion rules in
// force exclude (with `root` as the folder being indexed).
void filter_entries(std::vector<WalkEntry>& entries, const std::vector<std::string>& nested, const std::string& root);

// Stable sort, newest modification first.
void sort_newest_first(std::vector<WalkEntry>& entries);

}  // namespace sorvik::indexer
