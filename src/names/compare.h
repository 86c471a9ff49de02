// Bringing a loaded name store in line with a fresh scan of the same volume, entry by entry: the
// two trees are walked together and each folder's children matched by name, so the comparison
// needs no full paths and no map of the whole drive. Only the differences are written into the
// loaded store, which stays the one searches use; the fresh store can be dropped right after.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "names/store.h"

namespace sorvik::names {

// What differs between a loaded store and a fresh one. Entry numbers of the loaded store stay
// valid while it is edited (entries are only ever appended or tombstoned).
struct StoreDiff {
  std::vector<std::uint32_t> removed;  // loaded entries gone from the disk (with their subtrees)
  std::vector<std::pair<std::uint32_t, std::uint32_t>> changed;  // (loaded, fresh): new size or times
  std::vector<std::pair<std::uint32_t, std::uint32_t>> added;    // (loaded folder or NO_ENTRY, fresh subtree)
  bool empty() const { return removed.empty() && changed.empty() && added.empty(); }
};

struct StoreChanges {
  std::uint64_t added = 0;    // entries put in
  std::uint64_t removed = 0;  // listed entries tombstoned
  std::uint64_t changed = 0;  // entries given a new size or new times
  std::uint64_t total() const { return added + removed + changed; }
};

// The differences, read from both stores (both linked). Tombstoned entries count as absent; an
// entry that turned from file into folder (or back) is removed and added again.
StoreDiff diff_stores(const NameStore& loaded, const NameStore& fresh);

// Writes the differences into the loaded store: subtrees tombstoned, sizes and times set, new
// subtrees copied in (room reserved once, exactly). An addition whose folder was removed
// meanwhile, or whose name a live entry of that folder already has (put there by a file event
// since the diff was made), is passed over. `include_all` lists names beginning with ".".
StoreChanges apply_store_diff(NameStore& loaded, const NameStore& fresh, const StoreDiff& diff, bool include_all);

}  // namespace sorvik::names
