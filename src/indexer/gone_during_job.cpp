// The removals a folder's watcher noted while the folder's job ran, and their rows afterwards.
#include "indexer/gone_during_job.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include "db/documents.h"
#include "paths/paths.h"
#include "platform/bounded_io/bounded_io.h"

namespace sorvik::indexer {

namespace {

// The folder whose job runs (none between jobs) and the paths its watcher removed meanwhile;
// guarded by GONE_MU. One indexing job runs at a time (the job slot).
std::mutex GONE_MU;
std::optional<std::int64_t> GONE_FOLDER;
std::vector<std::string> GONE_PATHS;

// Gone from the disk now, as far as the disk says (a path that cannot be asked stays).
bool still_gone(const std::string& path) {
  const int err = bounded_io::lstat_path(path).err;
  return err == ENOENT || err == ENOTDIR;
}

}  // namespace

void begin_noting_gone(std::int64_t folder_id) {
  std::lock_guard lock(GONE_MU);
  GONE_FOLDER = folder_id;
  GONE_PATHS.clear();
}

void note_gone(std::int64_t folder_id, const std::string& path) {
  std::lock_guard lock(GONE_MU);
  if (GONE_FOLDER == folder_id) GONE_PATHS.push_back(path);
}

std::uint64_t remove_rows_gone_during_job(db::Db& db, std::int64_t folder_id) {
  std::vector<std::string> noted;
  {
    std::lock_guard lock(GONE_MU);
    if (GONE_FOLDER != folder_id) return 0;
    GONE_FOLDER.reset();
    noted.swap(GONE_PATHS);
  }
  std::sort(noted.begin(), noted.end());
  noted.erase(std::unique(noted.begin(), noted.end()), noted.end());
  std::vector<std::string> keys;
  for (const auto& path : noted) {
    if (still_gone(path)) keys.push_back(paths::db_form(path));  // one back again is the watcher's
  }
  std::uint64_t removed = 0;
  if (auto n = db::delete_document_by_path(db, keys)) removed += *n;
  for (const auto& key : keys) {
    if (auto n = db::delete_path_prefix(db, key)) removed += *n;  // what a gone folder held
  }
  return removed;
}

}  // namespace sorvik::indexer
