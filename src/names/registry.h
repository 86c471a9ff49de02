// The registry of loaded name indexes: one NameIndex per name-index folder (its store behind
// a reader-writer lock and reached only through its guards, its journal position, its
// carve-outs and its dirty flag), shared by counted reference so that an index removed from the
// registry stays usable by its holders. The registry itself is a list behind a reader-writer
// lock (NAME_INDEXES in registry.cpp); lock order: registry, then an index's store, then its
// nested folders (carve-outs and the folders not handed over yet).
//
// A folder registered inside a drive's folder gets its files from the drive's store until its
// own rows are written: the store keeps its entries (and answers for them) while the folder's
// first job runs, and the folder's rows are left out of searches meanwhile; the job's end hands
// the folder over (its entries leave the store, its rows are searched). So its files are found
// all along, each once.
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

// A registered folder that lies inside a name index's folder.
struct NestedFolder {
  std::string path;
  std::int64_t folder_id = 0;
  bool operator==(const NestedFolder&) const = default;
};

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
  // Adds or removes one carve-out (kept once, compared byte for byte). A removed one is no
  // longer answered for by the store either.
  void set_carve_out(std::string_view path, bool add);
  void replace_carve_outs(std::vector<std::string> paths);

  // The nested folders not handed over yet: the store still holds their entries and answers
  // for them, and their own rows are left out of searches.
  std::vector<NestedFolder> answered_nested() const {
    std::shared_lock lock(carve_mu_);
    return answered_nested_;
  }
  void replace_answered_nested(std::vector<NestedFolder> folders);
  // A folder just registered inside this one: a carve-out, answered for by the store while the
  // store holds its entry.
  void take_nested(const NestedFolder& folder);
  // The folder's entries leave the store, and the store stops answering for it; false when it
  // was not answered for. Store and list change under the store's lock, so that no reader of
  // the store sees the entries gone while the folder is still listed as answered for.
  bool hand_over(std::int64_t nested_id);
  // Tombstones, in the locked store, every folder of the list that is not answered for now
  // (handed over while a fresh copy of the store was being compared); the entries taken out.
  std::uint64_t carve_handed_over(NameStore& store, const std::vector<NestedFolder>& nested) const;

 private:
  mutable std::shared_mutex store_mu_;  // guards store_
  NameStore store_;
  mutable std::shared_mutex journal_mu_;  // guards journal_
  std::optional<JournalPosition> journal_;
  mutable std::shared_mutex carve_mu_;         // guards carve_outs_ and answered_nested_
  std::vector<std::string> carve_outs_;        // registered folders nested in this one
  std::vector<NestedFolder> answered_nested_;  // those of them the store still answers for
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
// A folder registered inside the index that holds its path (not the index's own folder): it
// becomes a carve-out, and while the store holds its entry the store keeps answering for it
// until hand_over_nested_folder.
void register_nested_folder(std::string_view path, std::int64_t folder_id);
// After a job of the folder that ran to its end (its rows are written): the store that still
// answers for it tombstones its entries and marks itself dirty.
void hand_over_nested_folder(std::int64_t folder_id);
// The folders whose rows a search leaves out because a store still answers for them.
std::vector<std::int64_t> folders_answered_by_drives();
// Tombstones in a freshly built store of the folder its nested folders, except those the
// folder's registered index (the one the fresh store replaces or is compared with) still
// answers for; those are returned, and stay live in the fresh store.
std::vector<NestedFolder> carve_nested_out_of(NameStore& fresh, std::int64_t folder_id,
                                              const std::vector<NestedFolder>& nested);
// The nested folders of a store just read from its file. Each becomes a carve-out; one the
// store still holds is answered for by it when its own rows are not complete (`marked`: its
// re-index mark is set, so its first job did not end), and is handed over now otherwise (the
// hand-over was not saved).
void take_up_nested_folders(std::int64_t folder_id, const std::vector<NestedFolder>& nested,
                            const std::vector<std::int64_t>& marked);

// Whether the include-all setting waives the built-in skip list for this path: only inside a
// folder with a loaded name index and outside the registered folders nested in it (their paths
// compared byte for byte).
bool include_all_applies(std::string_view path);

// Whether the path is a listed, live entry of a loaded name index.
bool is_indexed_file(std::string_view path);

}  // namespace sorvik::names
