// Statements on registered folders, and the lookups between paths, documents and folders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"

namespace sorvik::db {

class Db;

struct FolderRow {
  std::int64_t id = 0;
  std::string path;
  std::int64_t added_at = 0;
  bool needs_reindex = false;
  bool operator==(const FolderRow&) const = default;
};

// Every registered folder, newest first.
Result<std::vector<FolderRow>> query_folders(Db& db);

// Registers a path (a path already registered keeps its row and added_at) and returns its id.
// A folder nested inside another folder's loaded name index is carved out of that index (which
// answers for it until the folder's first job has written its rows).
Result<std::int64_t> insert_folder(Db& db, std::string_view path);

// Registers a folder under another spelling of the same place (a mount point stored in folder
// form moving to its drive form): the row takes `path`; when another row already holds `path`,
// this row's documents go over to that folder and this row is deleted. One transaction. The id
// that holds `path` afterwards.
Result<std::int64_t> move_folder_path(Db& db, std::int64_t folder_id, std::string_view path);

// The registered path of a folder id; none when unknown or on any error.
std::optional<std::string> folder_path_by_id(Db& db, std::int64_t folder_id);

// The folder a path belongs to: from its documents row, else from the loaded name index that
// lists it; none otherwise.
std::optional<std::int64_t> folder_id_of_path(Db& db, std::string_view path);

// The generation time of the NAS cache file last applied to the folder; 0 when none, for an
// unknown folder and on any error.
std::int64_t last_cache_ts(Db& db, std::int64_t folder_id);
Status set_last_cache_ts(Db& db, std::int64_t folder_id, std::int64_t ts);
Status set_needs_reindex(Db& db, std::int64_t folder_id, bool flag);

}  // namespace sorvik::db
