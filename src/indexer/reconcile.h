// Bringing one folder range up to date with the disk: the range is walked, compared with what
// the index knows of it (the folder's loaded name store, else its documents rows), new and
// changed entries are written in batches, and on request entries gone from the disk are
// removed.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "db/documents.h"

namespace sorvik::db { class Db; }

namespace sorvik::indexer {

struct ReconcileCounts {
  std::uint64_t upserted = 0;
  std::uint64_t removed = 0;
  bool operator==(const ReconcileCounts&) const = default;
};

// `path` is the top of the range: the folder itself, a folder below it, or one file. Never
// fails; failures only reduce what is written or removed.
ReconcileCounts reconcile_subtree(db::Db& db, std::int64_t folder_id, const std::string& path, bool prune);

// What the index knows of the range strictly below `path`: from the folder's loaded name
// store when it has one, else from its documents rows.
db::DocStamps known_range_state(db::Db& db, std::int64_t folder_id, const std::string& range_key);

}  // namespace sorvik::indexer
