// Applying a batch of changed paths of a drive root (from its change journal or its file
// events) to the indexes, by what the disk shows now: the reported kind is only a hint. Also
// the known-folder sweep that keeps the user's Downloads, Desktop and Documents current when
// nothing else follows the drive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/folders.h"
#include "excludes/excludes.h"
#include "volumes/volumes.h"

namespace sorvik::db { class Db; }

namespace sorvik::indexer {

struct ChangeCounts {
  std::uint64_t upserted = 0;
  std::uint64_t removed = 0;
};

// Applies the changes in order; never fails (a change that cannot be applied is dropped).
ChangeCounts apply_journal_changes(db::Db& db, std::int64_t folder_id, const std::string& root,
                                   const std::vector<volumes::UsnChange>& changes);

// The path is left out of the index: under a built-in skip folder (unless include-all applies
// there), excluded by the user's rules, or (with the hidden switch on) itself or a folder
// between it and the root hidden.
bool change_is_excluded(const excludes::ExcludeRules& rules, const std::string& root, const std::string& path);

// The id of the deepest registered folder holding the path (of equals, the one listed later);
// folders that hold it with the exact letter case come before those that hold it by key only.
std::optional<std::int64_t> deepest_registered_folder(const std::vector<db::FolderRow>& folders,
                                                      const std::string& path);

// Removes the path's rows and name entries, its subtree included; the number removed.
std::uint64_t remove_path_rows(db::Db& db, const std::string& path);

// Downloads, Desktop and Documents of the user (the XDG user folders).
std::vector<std::filesystem::path> known_user_folders();

// Reconciles each known user folder that lies under the root with the disk (without pruning).
void sweep_known_folders(db::Db& db, std::int64_t folder_id, const std::string& root,
                         const std::vector<std::filesystem::path>& folders = known_user_folders());

}  // namespace sorvik::indexer
