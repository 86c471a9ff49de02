// Collecting a folder's entries with the parallel walker: each walked file or folder becomes a
// WalkEntry; links are skipped; every unreadable entry or folder marks the walk incomplete, so
// that nothing is pruned on the strength of it. A folder on a share that stopped answering is
// one of those: the walk gives up on it after the listing's bound, says so on standard error,
// and goes on with the rest.
#pragma once

#include <string>
#include <cstdint>
#include <vector>

#include "indexer/doc_entry.h"
#include "indexer/progress.h"

namespace sorvik::indexer {

struct CollectOptions {
  bool add_dirs = true;           // folders below the root become entries too
  bool cancellable = false;       // stop (incomplete) when the job's cancel is requested
  WalkProgress* progress = nullptr;
};

struct Collected {
  std::vector<WalkEntry> entries;
  bool complete = true;    // every entry and folder could be read, and the walk was not stopped
  bool cancelled = false;  // the walk stopped for the job's cancel
  std::uint64_t links = 0;  // symbolic links met: listed by the walk, never followed nor indexed
  std::uint64_t unreadable = 0;  // folders whose entries could not be read
  std::string first_unreadable;  // the first of them, with the system's reason
  std::uint64_t not_answering = 0;  // of those, folders whose share did not answer
  std::string first_not_answering;
};

// Walks `root` with the walk filter. The root folder itself never becomes an entry; a root
// that is a file does. A walk that never yields its root (it could not be read, or it was
// filtered away) is incomplete. A cancellable walk stops within a few tenths of a second of the
// job's cancel, also while it waits on a share.
Collected collect_walk(const std::string& root, const CollectOptions& options);

}  // namespace sorvik::indexer
