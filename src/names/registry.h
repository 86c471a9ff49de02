// The registry of loaded name indexes: one NameIndex per name-index folder (its store behind
// a reader-writer lock, its journal position, its carve-outs and its dirty flag), shared by
// counted reference so that an index removed from the registry stays usable by its holders.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "db/journal.h"
#include "names/store.h"

namespace sorvik::names {

using db::JournalPosition;

struct NameIndex {
  NameIndex(std::int64_t folder, NameStore s, std::optional<JournalPosition> position)
      : root(s.root), folder_id(folder), store(std::move(s)), journal(position) {}

  const std::string root;
  const std::int64_t folder_id;
  mutable std::shared_mutex store_mu;
  NameStore store;
  mutable std::shared_mutex journal_mu;
  std::optional<JournalPosition> journal;
  mutable std::shared_mutex carve_mu;
  std::vector<std::string> carve_outs;
  std::atomic<bool> dirty{false};

  std::optional<JournalPosition> journal_position() const {
    std::shared_lock lock(journal_mu);
    return journal;
  }
  std::vector<std::string> carve_out_list() const {
    std::shared_lock lock(carve_mu);
    return carve_outs;
  }
};

using NameIndexRef = std::shared_ptr<NameIndex>;

// A copy of the registry's references, in registration order.
std::vector<NameIndexRef> name_indexes();
// The first index whose root begins the path (ASCII case ignored), or none.
NameIndexRef name_index_for_path(std::string_view path);
NameIndexRef name_index_by_folder(std::int64_t folder_id);
std::vector<std::int64_t> name_index_folder_ids();
// Replaces any index of the same folder and appends this one.
void register_name_index(NameIndexRef index);
// Takes the folder's index out of the registry and deletes its store and marker files.
void remove_name_index(std::int64_t folder_id);
// Empties the registry (tests, reset); files are left alone.
void clear_name_indexes();

// "{folder_id}.names" in NAMES_DIR; none before NAMES_DIR is set.
std::optional<std::filesystem::path> names_file_path(std::int64_t folder_id);
// The no-names marker: the store file's path with the extension "none".
std::filesystem::path marker_path(const std::filesystem::path& names_file);

// Adds (or removes) a path in the carve-outs of the index that holds it; a path is kept once.
void set_carve_out(std::string_view path, bool add);
// Replaces the carve-outs of the folder's registered index.
void set_carve_outs(std::int64_t folder_id, std::vector<std::string> paths);
// Whether the path is a listed, live entry of a loaded name index.
bool is_indexed_file(std::string_view path);

}  // namespace sorvik::names
