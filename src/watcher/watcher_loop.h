// The applying thread of a watched folder: takes the watcher's debounced batches one at a time
// and brings the index in line with what the disk shows for each changed path (vanished or
// now excluded paths removed, new and changed files written once they hold still, changed
// folders reconciled), guarding against floods, and tells the page with "watcher-change" and
// "watcher-flood".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/errors.h"
#include "watcher/batch_channel.h"

namespace sorvik::db {
class Db;
}

namespace sorvik::watcher {

// What a drive's re-scan changed in its name store.
struct DriveCatchUp {
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
};

// What the loop needs of the content index; the indexing module binds them.
struct IndexOps {
  // Writes the row of one path from what the disk shows now; success when it is passed over.
  std::function<Status(db::Db&, std::int64_t folder_id, const std::string& path)> index_one_path;
  // Brings a folder's subtree in line with the disk without removing anything; the number of
  // entries written.
  std::function<std::uint64_t(db::Db&, std::int64_t folder_id, const std::string& path)> reconcile_subtree;
  // Set for a drive root only: re-scans the drive and compares the listing with its name store
  // (what a flood or lost events left out comes in); none when the folder has no name store.
  std::function<std::optional<DriveCatchUp>(db::Db&, std::int64_t folder_id, const std::string& root)> rescan_drive;
  // Told what the watcher sees of the folder itself: gone from its place (present false: its
  // root deleted or renamed away, its volume unmounted) or back (its volume mounted again).
  // Empty: nobody is told.
  std::function<void(std::int64_t folder_id, const std::string& root, bool present)> presence;
  // Told of each path whose rows the watcher removes because it is gone from the disk, before
  // they go. Empty: nobody is told.
  std::function<void(std::int64_t folder_id, const std::string& path)> gone;
};

struct LoopState {
  std::shared_ptr<BatchChannel> channel;
  std::shared_ptr<ShellServices> shell;
  std::string root;
  std::shared_ptr<db::Db> db;
  std::int64_t folder_id = 0;
  IndexOps ops;
};

// Runs until the channel is closed and drained. Nothing escapes it.
void watcher_loop(LoopState state);

// The stability pause before changed files are written.
inline constexpr std::chrono::milliseconds STABILITY_PAUSE{100};
// A drive's re-scan after a flood waits until no batch was dropped for RESCAN_QUIET (the burst
// is over), but no longer than RESCAN_LATEST after the first drop (a drive that never quiets
// is still caught up); a re-scan never starts sooner after the last one ended than
// RESCAN_SPACING times the time that one took, so re-scans cost at most a fifth of the time.
inline constexpr std::chrono::milliseconds RESCAN_QUIET{1000};
inline constexpr std::chrono::seconds RESCAN_LATEST{30};
inline constexpr int RESCAN_SPACING = 4;
// Error batches written to the log, all watchers of the process together.
inline constexpr std::uint64_t MAX_ERROR_LINES = 20;

}  // namespace sorvik::watcher
