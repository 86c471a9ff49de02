// The disk road of the indexing job: a registered drive root gets a name store of every entry on
// its volume (read in process, through the drive-reading service, or by an elevated one-shot
// scan), installed as the folder's index; when no way works, the no-names marker is left and the
// job goes on along the content road.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/scan_types.h"
#include "indexer/progress.h"
#include "names/store.h"
#include "volumes/scan_listing.h"
#include "volumes/volumes.h"

namespace sorvik::db { class Db; }

namespace sorvik::indexer {

// The ways of listing a volume. The system's are the volume readers and the service; tests
// substitute their own.
struct DiskSources {
  std::function<std::optional<volumes::JournalPosition>(const std::string& root)> journal_position;
  // Whether the process can list the volume itself (root rights, or a volume it may walk).
  std::function<bool(const std::string& root)> can_scan_in_process;
  std::function<std::optional<names::NameStore>(const std::string& root, bool skip_hidden, bool include_all,
                                                const volumes::ScanProgress& progress)>
      scan_volume;
  std::function<std::optional<volumes::ScanListing>(const std::string& root, bool include_all)> service_scan;
  std::function<std::optional<volumes::ScanListing>(const std::string& root, bool skip_hidden, bool include_all)>
      admin_helper_scan;
};
const DiskSources& system_disk_sources();

// The road's condition: a drive root, not on the network, on a volume the scan can list.
bool takes_disk_road(const std::string& path);

// Runs the road. The job's counts when it ended the job (a store installed, or a cancel with
// nothing to install); none when the job goes on along the content road (the marker written).
std::optional<IndexCounts> run_disk_road(const std::shared_ptr<db::Db>& db, std::int64_t folder_id,
                                         const std::string& path, const std::shared_ptr<ShellServices>& shell,
                                         std::chrono::steady_clock::time_point started,
                                         const DiskSources& sources = system_disk_sources());

// A name store from a scan listing: entries outside the root skipped, folders created before
// their own line once, then tree links and the user's exclusions.
names::NameStore store_from_listing(const std::string& root, const volumes::ScanListing& listing, bool include_all);

}  // namespace sorvik::indexer
