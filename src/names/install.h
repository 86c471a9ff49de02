// Installing a freshly built store as a folder's searchable index (carve-outs, store file,
// registration, progress event, purge of superseded rows), and the placement of walked
// entries under their folders while a store is built.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/context.h"
#include "names/registry.h"
#include "names/store.h"

namespace sorvik::db { class Db; }

namespace sorvik::names {

struct InstallCounts {
  std::uint64_t scanned = 0;
  std::uint64_t indexed = 0;
  std::uint64_t skipped = 0;
  std::uint64_t errors = 0;
  bool operator==(const InstallCounts&) const = default;
};

// Registered folders strictly inside the folder, their names compared with their letter case (on
// Linux "/d/Case" is not inside "/d/case"), as (path, id).
std::vector<std::pair<std::string, std::int64_t>> nested_folders(db::Db& db, std::int64_t folder_id);

// Makes the store the folder's index. A set cancel flag, or a folder that was removed or
// re-registered under another path, drops the store and reports "done" with the cancel text.
// `shell` may be null (no event).
InstallCounts install_name_index(const std::shared_ptr<db::Db>& db, std::int64_t folder_id, std::string_view path,
                                 ShellServices* shell, NameStore store, std::optional<JournalPosition> journal,
                                 std::chrono::steady_clock::time_point started);

// Relative folder path -> entry number, for one store build.
using DirIndexMap = std::unordered_map<std::string, std::uint32_t>;

// The entry of a relative folder path, appending it and its missing ancestors as folders;
// NO_ENTRY for the top level.
std::uint32_t dir_entry_index(NameStore& store, DirIndexMap& map, std::string_view path, bool include_dot_names);
void remember_dir_index(DirIndexMap& map, std::string path, std::uint32_t entry);

}  // namespace sorvik::names
