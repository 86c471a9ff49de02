// "trash_paths": indexed files and folders go to the desktop trash (never deleted for good),
// leave both indexes, and each moved item gets a restore record for this run's undo. Network
// folders (no trash there) and folders that hold a registered folder are refused before
// anything moves.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/errors.h"

namespace sorvik::db { class Db; }

namespace sorvik::fileops {

inline constexpr std::size_t kMaxTrashPaths = 1000;

// What the program remembers of one item it moved to the trash.
struct RestoreRecord {
  std::string path;       // as the page sent it
  std::string info_path;  // the item's ".trashinfo"
  std::int64_t trashed_at = 0;
  bool operator==(const RestoreRecord&) const = default;
};

// The records of this run, by id. Ids rise from 1 and are never reused; past kLimit records
// the lowest id goes. Process-wide: restore_records().
class RestoreRecords {
 public:
  static constexpr std::size_t kLimit = 5000;
  std::uint64_t add(RestoreRecord record);
  std::optional<RestoreRecord> get(std::uint64_t id) const;
  void remove(std::uint64_t id);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;                          // guards records_
  std::map<std::uint64_t, RestoreRecord> records_;
  std::atomic<std::uint64_t> next_id_{1};
};
RestoreRecords& restore_records();

struct TrashResult {
  std::vector<std::string> moved;
  std::vector<std::pair<std::string, std::string>> failed;  // path, reason
  std::vector<std::uint64_t> restore;                       // one id per moved path
};
nlohmann::ordered_json trash_result_json(const TrashResult& r);

// The command: checks every path first (the first refusal ends it, nothing moved), then the job.
Result<TrashResult> trash_paths(const AppState& state, const std::vector<std::string>& paths);
// Moves, records and takes out of the indexes; reports every path as moved or failed.
TrashResult trash_job(db::Db& db, const std::vector<std::string>& paths);

// The first registered folder (newest first) strictly inside the folder `dir`.
Result<std::optional<std::string>> registered_folder_inside(db::Db& db, std::string_view dir);

// "Can't change a path that isn't in the index: {}".
AppError not_changeable_error(std::string_view path);

}  // namespace sorvik::fileops
