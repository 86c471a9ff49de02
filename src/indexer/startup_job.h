// The start-up job of one registered folder: loads a drive root's saved name store (or queues
// its indexing job), reports a network folder's cache file, or catches a local folder up with
// the disk, and hands every local folder to its watcher. Also the test that says which
// folders hold a name store, shared with the folder set-up task that counts them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/app_state.h"
#include "core/context.h"
#include "core/process.h"

namespace sorvik::db { class Db; }

namespace sorvik::indexer {

// The three tests that classify a folder by its path. Tests replace them to treat a temporary
// folder as a network folder or as an NTFS volume root.
struct FolderTests {
  std::function<bool(const std::string&)> is_network;
  // A volume root: "/" or a mount point, written with its trailing "/".
  std::function<bool(const std::string&)> is_drive_root;
  std::function<bool(const std::string&)> is_ntfs;
};

// The real tests: the network test, the mount table and the mount's file-system type.
const FolderTests& system_folder_tests();

// A folder whose files live in a name store: a drive root, not on the network, on NTFS.
// A test that cannot be answered counts as false.
// A drive root: "/" or a mount point, written with its trailing "/".
bool is_drive_root(const std::string& path);

bool is_name_index_folder(const std::string& path, const FolderTests& tests = system_folder_tests());

// Runs the job on the calling thread (a thread of the blocking pool). `pending_load` is the
// unit of NAMES_LOADING that the folder set-up raised for a name-index folder (empty for the
// others); it is given back exactly once, as soon as the load has been tried or the job ends.
// Every failure ends only its own step; nothing escapes.
void load_name_index_job(const AppContext& app, std::int64_t folder_id, const std::string& path,
                         const std::shared_ptr<db::Db>& db, const std::shared_ptr<WatcherMap>& watchers,
                         NamesLoadingTicket pending_load, const FolderTests& tests = system_folder_tests());

}  // namespace sorvik::indexer
