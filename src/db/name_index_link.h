// The database's way into the file-name index. The name-index module installs its
// implementation at start; until then the default answers as a registry with no loaded
// stores (nothing covers any path, nothing is removed).
//
// Lock order: the database writer may be held while these are called; an implementation must
// never wait for the writer while it holds a lock of the name index.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "db/journal.h"

namespace sorvik::db {

class NameIndexLink {
 public:
  virtual ~NameIndexLink() = default;

  // Folder id of the loaded name index whose root begins the path.
  virtual std::optional<std::int64_t> covering_folder(std::string_view /*path*/) { return std::nullopt; }
  // Tombstones the path and everything under it in the store that covers it and marks that
  // store dirty; the number of listed entries taken out (0 without a covering store).
  virtual std::uint64_t remove_path_from_names(std::string_view /*path*/) { return 0; }
  // A folder just registered inside the name index that covers the path: carved out of it, its
  // entries answered for by that store until the folder's first job has written its rows.
  virtual void register_nested_folder(std::string_view /*path*/, std::int64_t /*folder_id*/) {}
  // Folder id of the covering index when the path is a listed, live entry of its store.
  virtual std::optional<std::int64_t> indexed_file_folder(std::string_view /*path*/) { return std::nullopt; }

  // The journal position kept by a folder's loaded index. `loaded` false: the folder has no
  // loaded index, and the position lives in the folder_usn table.
  struct LoadedJournal {
    bool loaded = false;
    std::optional<JournalPosition> position;
  };
  virtual LoadedJournal loaded_journal(std::int64_t /*folder_id*/) { return {}; }
  // Compare-and-set of a loaded index's journal position (marking the index dirty when it
  // changes). Returns false when the folder has no loaded index.
  virtual bool update_loaded_journal(std::int64_t /*folder_id*/,
                                     const std::optional<JournalPosition>& /*expected*/,
                                     const std::optional<JournalPosition>& /*next*/) {
    return false;
  }

  // Folder ids of every loaded index, in registry order.
  virtual std::vector<std::int64_t> name_index_folder_ids() { return {}; }
  // Drops a folder's index from the registry and deletes its store and marker files.
  virtual void remove_name_index(std::int64_t /*folder_id*/) {}
};

// The link in force (the empty default until one is installed); hold the returned reference
// while using it.
std::shared_ptr<NameIndexLink> name_index_link();
// Installs the name index's implementation (nullptr restores the empty default).
void set_name_index_link(std::shared_ptr<NameIndexLink> link);

}  // namespace sorvik::db
