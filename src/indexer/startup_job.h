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
  // A drive root: a local volume's mount point in its drive form ("/" or "/mnt/data/").
  std::function<bool(const std::string&)> is_drive_root;
  std::function<bool(const std::string&)> is_ntfs;
};

// The real tests: the network test, the mount table and the mount's file-system type.
const FolderTests& system_folder_tests();

// A registered drive root: the path is written in the drive form the mount table gives it
// ("/" or a local volume's mount point with its trailing "/"; mounts::drive_form). The same
// mount point in folder form ("/mnt/data") is not one until it is moved to its drive form.
bool is_drive_root(const std::string& path);

// A folder whose files live in a name store: a drive root, not on the network, on a volume the
// scan can list. A test that cannot be answered counts as false.
bool is_name_index_folder(const std::string& path, const FolderTests& tests = system_folder_tests());

// At start, before the folders' jobs: every registered mount point of a local volume that is
// stored in another form than its drive form ("/mnt/data", as older versions registered it)
// moves to its drive form, and with it to the drive road: its job builds the name store, whose
// installation purges the folder's old content rows. The number of folders moved.
std::size_t move_mount_points_to_drive_form(db::Db& db);

// Runs the job on the calling thread (a thread of the blocking pool). `pending_load` is the
// unit of NAMES_LOADING that the folder set-up raised for a name-index folder (empty for the
// others); it is given back exactly once, as soon as the load has been tried or the job ends.
// Every failure ends only its own step; nothing escapes.
void load_name_index_job(const AppContext& app, std::int64_t folder_id, const std::string& path,
                         const std::shared_ptr<db::Db>& db, const std::shared_ptr<WatcherMap>& watchers,
                         NamesLoadingTicket pending_load, const FolderTests& tests = system_folder_tests());

}  // namespace sorvik::indexer
