// The registered folders that are away from their place now (deleted, renamed away, their
// volume unmounted): a search neither offers nor counts their entries while they are away, and
// they come back with the folder. The set is MISSING_FOLDERS in missing_folders.cpp, behind
// one mutex; the indexer decides what goes in and out (indexer/folder_return.h), the search
// reads it when it plans a request.
#pragma once

#include <cstdint>
#include <vector>

namespace sorvik {

// Records whether the folder is away; true when that changed the set.
bool set_folder_missing(std::int64_t folder_id, bool missing);
bool is_folder_missing(std::int64_t folder_id);
// The folders away now, in ascending order.
std::vector<std::int64_t> missing_folder_ids();
// Empties the set (tests).
void forget_missing_folders();

}  // namespace sorvik
