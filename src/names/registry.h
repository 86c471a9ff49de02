// The registry of loaded name indexes: one NameIndex per name-index folder (its store behind
// a reader-writer lock and reached only through its guards, its journal position, its
// carve-outs and its dirty flag), shared by counted reference so that an index removed from the
// registry stays usable by its holders. The registry itself is a list behind a reader-writer
// lock (NAME_INDEXES in registry.cpp); lock order: registry, then an index's store.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/journal.h"
#include "names/store.h"

namespace sorvik::names {

using db::JournalPosition;

// A value held under a lock: the lock is taken when the guard is made and released when it
// goes; the value is reached only through the guard.
template <class Lock, class T>
class Guarded {
 public:
  Guarded(Lock lock, T& value) : lock_(std::move(lock)), value_(&value) {}
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  Lock lock_;
  T* value_;
};

class NameIndex {
 public:
  NameIndex(std::int64_t folder, NameStore s, std::optional<JournalPosition> position)
      : root(s.root), folder_id(folder), store_(std::move(s)), journal_(position) {}

  const std::string root;
  const std::int64_t folder_id;
  // Set by every change to the store or the journal position; cleared by a save.
  std::atomic<bool> dirty{false};

  // The store for reading (searches share it) or for an edit (held alone).
  Guarded<std::shared_lock<std::shared_mutex>, const NameStore> read_store() const {
    return {std::shared_lock(store_mu_), store_};
  }
  Guarded<std::unique_lock<std::shared_mutex>, NameStore> write_store() {
    return {std::unique_lock(store_mu_), store_};
  }

  std::optional<JournalPosition> journal_position() const {
    std::shared_lock lock(journal_mu_);
    return journal_;
  }
  // Moves the position from expected to next; false (and nothing changed) when another
  // update moved it first. A real move marks the index dirty.
  bool advance_journal(const std::optional<JournalPosition>& expected, const std::optional<JournalPosition>& next);

  std::vector<std::string> carve_out_list() const {
    std::shared_lock lock(carve_mu_);
    return carve_outs_;
  }
  // Adds or removes one carve-out (kept once, compared byte for byte).
  void set_carve_out(std::string_view path, bool add);
  void replace_carve_outs(std::vector<std::string> paths);

 private:
  mutable std::shared_mutex store_mu_;  // guards store_
  NameStore store_;
  mutable std::shared_mutex journal_mu_;  // guards journal_
  std::optional<JournalPosition> journal_;
  mutable std::shared_mutex carve_mu_;  // guards carve_outs_: registered folders nested in this one
  std::vector<std::string> carve_outs_;
};

using NameIndexRef = std::shared_ptr<NameIndex>;

// A copy of the registry's references, in registration order.
std::vector<NameIndexRef> name_indexes();
// The index with the longest root that begins the path (byte for byte), or none.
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
// Whether the include-all setting waives the built-in skip list for this path: only inside a
// folder with a loaded name index and outside the registered folders nested in it (their paths
// compared byte for byte).
bool include_all_applies(std::string_view path);

// Whether the path is a listed, live entry of a loaded name index.
bool is_indexed_file(std::string_view path);

}  // namespace sorvik::names
