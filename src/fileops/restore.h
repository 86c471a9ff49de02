// "restore_from_trash": items this run moved to the trash go back to where they were, only
// into a registered folder (also once links are resolved), never over anything that took their
// place, and are indexed again.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/errors.h"

namespace sorvik::db { class Db; }

namespace sorvik::fileops {

inline constexpr std::size_t kMaxRestoreIds = 1000;

struct RestoreResult {
  std::vector<std::uint64_t> restored;
  std::vector<std::pair<std::string, std::string>> failed;  // record path (or the id), reason
};
nlohmann::ordered_json restore_result_json(const RestoreResult& r);

Result<RestoreResult> restore_from_trash(const AppState& state, const std::vector<std::uint64_t>& ids);
// The job: folders first (by the depth of their recorded paths), each id on its own.
Result<RestoreResult> restore_from_recycle(db::Db& db, const std::vector<std::uint64_t>& ids);

// Moves the item of an info file back to `target` (the file system's bytes) without replacing anything and removes the
// info file; the failure text for the user otherwise.
std::optional<std::string> restore_one(const std::string& info_path, const std::string& target);

}  // namespace sorvik::fileops
