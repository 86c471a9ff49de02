// The update thread of a name-index folder: keeps the drive's name store (and the rows of the
// folders registered inside it) current. Each cycle reads the volume's change journal from the
// saved position (in process with root rights, else through the drive-reading service), applies
// the changes and stores the new position; when that cannot be done it falls back to sweeping
// the user's known folders every five minutes. Changes made under Linux reach the index through
// the folder's file watcher; a volume without a journal is caught up after a restart by a
// re-scan in the background while the loaded store already answers. Dirty stores are saved
// every five minutes.
//
// Process-wide: RUNNING_COLLECTORS (the running threads' keys, behind its mutex) and
// COLLECTOR_WAKE (a generation counter behind its mutex, with a condition variable), both in
// names_collector.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/scan_types.h"
#include "indexer/disk_road.h"
#include "names/compare.h"
#include "names/store.h"
#include "volumes/volumes.h"

namespace sorvik::db {
class Db;
}

namespace sorvik::indexer {

inline constexpr std::chrono::seconds FAST_INTERVAL{2};
inline constexpr std::chrono::seconds SLOW_INTERVAL{300};
inline constexpr std::chrono::seconds SAVE_INTERVAL{300};
inline constexpr std::chrono::seconds SWEEP_INTERVAL{300};
inline constexpr std::chrono::seconds WAKE_WINDOW{30};

// The ways a cycle reaches the journal. The system's are the volume readers and the service.
struct JournalSources {
  std::function<bool()> is_elevated;
  std::function<std::optional<volumes::JournalPosition>(const std::string& root)> journal_position;
  std::function<std::expected<volumes::CatchUp, volumes::CatchUpError>(const std::string& root, std::uint64_t,
                                                                       std::int64_t)>
      usn_catch_up;
  std::function<std::optional<volumes::JournalPosition>(const std::string& root)> service_position;
  std::function<std::expected<volumes::CatchUp, volumes::CatchUpError>(const std::string& root, std::uint64_t,
                                                                       std::int64_t)>
      service_catch_up;
  // A fresh listing of the volume, compared with the loaded store after a restart, after a flood
  // of file events and after the drive was mounted again; none when it cannot be listed now.
  std::function<std::optional<names::NameStore>(const std::string& root)> rescan;
};
const JournalSources& system_journal_sources();

// Starts the folder's update thread unless one runs for the same (folder id, root).
void start_names_collector(std::shared_ptr<db::Db> db, std::int64_t folder_id, const std::string& root,
                           const JournalSources& sources = system_journal_sources());

// After a store was loaded from its file: a fresh listing compared with it (rescan_catch_up),
// with a "[catch_up] names ..." line when it could be made. Every drive is compared: the file
// systems that have no journal could not tell what changed while the program was closed, and
// the NTFS drivers of Linux write no journal records even where the volume has a journal.
void catch_up_loaded_store(db::Db& db, std::int64_t folder_id, const std::string& root,
                           const JournalSources& sources = system_journal_sources());

// Wakes every update thread: each runs a cycle at once and polls fast for WAKE_WINDOW.
void wake_names_collectors();
// The wake generation (tests).
std::uint64_t collector_generation();
// Whether a thread runs for the key (tests).
bool names_collector_running(std::int64_t folder_id, const std::string& root);

// One cycle's outcome.
enum class CycleResult { Succeeded, Failed };
// Runs one journal cycle of a folder (steps 2 to 4 of a cycle): establishes a position or catches
// up from the saved one. `established` tells whether there was no saved position before.
CycleResult collector_cycle(db::Db& db, std::int64_t folder_id, const std::string& root, const JournalSources& sources,
                            bool& established);

// The one-pass scan of a mounted drive as the indexing job makes it (in process where this
// process may list the volume, else through the drive-reading service); none when the drive is
// not mounted now or cannot be listed.
std::optional<names::NameStore> rescan_volume(const std::string& root,
                                              const DiskSources& sources = system_disk_sources());

// Catches the folder's loaded store up with the disk: a fresh listing compared with it entry
// by entry, the differences written into it, the listing dropped and its memory given back.
// What changed, or none when the folder has no loaded store or no listing could be made.
std::optional<names::StoreChanges> rescan_catch_up(db::Db& db, std::int64_t folder_id, const std::string& root,
                                                   const JournalSources& sources = system_journal_sources());

}  // namespace sorvik::indexer
