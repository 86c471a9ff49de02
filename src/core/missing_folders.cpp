// The set of registered folders that are away now.
#include "core/missing_folders.h"

#include <mutex>
#include <set>

namespace sorvik {
namespace {

// Keeps a process-wide ordered set of ids, where each function holds the one mutex for its whole
// body.
std::mutex MISSING_FOLDERS_MU;
std::set<std::int64_t> MISSING_FOLDERS;  // guarded by MISSING_FOLDERS_MU

}  // namespace

bool set_folder_missing(std::int64_t folder_id, bool missing) {
  std::lock_guard lock(MISSING_FOLDERS_MU);
  // Marking folder 7 missing twice gives true, then false, since a duplicate insert changes
  // nothing.
  if (missing) return MISSING_FOLDERS.insert(folder_id).second;
  return MISSING_FOLDERS.erase(folder_id) > 0;
}

bool is_folder_missing(std::int64_t folder_id) {
  std::lock_guard lock(MISSING_FOLDERS_MU);
  return MISSING_FOLDERS.contains(folder_id);
}

std::vector<std::int64_t> missing_folder_ids() {
  std::lock_guard lock(MISSING_FOLDERS_MU);
  // The copy is made under the lock, so later changes to the set do not reach it.
  return {MISSING_FOLDERS.begin(), MISSING_FOLDERS.end()};
}

void forget_missing_folders() {
  std::lock_guard lock(MISSING_FOLDERS_MU);
  MISSING_FOLDERS.clear();
}

}  // namespace sorvik
