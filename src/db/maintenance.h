// Write-ahead-log checkpoints, the periodic checkpoint loop, the once-per-start maintenance
// pass ("maintenance.json": orphan repair, optimize, integrity check, vacuum) and the bulk
// index rebuild. Times and sleeps come from the program's clock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/errors.h"

namespace sorvik::db {

class Db;

inline constexpr const char* MAINTENANCE_FILE = "maintenance.json";
inline constexpr std::int64_t INTEGRITY_INTERVAL_S = 604800;   // 7 days
inline constexpr std::int64_t VACUUM_INTERVAL_S = 2592000;     // 30 days
inline constexpr std::int64_t VACUUM_RETRY_BACKDATE_S = 2505600;  // 29 days

struct MaintenanceStamps {
  std::int64_t last_integrity_ts = 0;
  std::int64_t last_vacuum_ts = 0;
  bool operator==(const MaintenanceStamps&) const = default;
};

// Lenient read: anything unreadable gives 0 for the key (or both).
MaintenanceStamps read_maintenance_stamps(const std::filesystem::path& data_dir);
// Compact JSON, written in place; failures ignored.
void write_maintenance_stamps(const std::filesystem::path& data_dir, const MaintenanceStamps& stamps);

// PASSIVE checkpoint, retried as TRUNCATE when it fails.
Status checkpoint_wal(Db& db);

// A checkpoint that also truncates the write-ahead log to nothing (waiting the busy time-out
// for readers), after a job's bulk writes and at close: the log never stays as large as the
// file it belongs to.
Status truncate_wal(Db& db);

// Every 300 s a passive checkpoint, until should_stop answers true (checked around each sleep).
void checkpoint_loop(const std::shared_ptr<Db>& db, const std::function<bool()>& should_stop);

// The once-per-start pass: waits 10 s, then does whatever work is due.
void maintenance_job(const std::shared_ptr<Db>& db, const std::filesystem::path& data_dir);

// Returns free pages in cycles of up to 2000 while a cycle makes progress.
Status incremental_vacuum(Db& db);

// Puts back the bulk indexes after a large first indexing; failures go to standard error.
void rebuild_bulk_indexes(Db& db);

}  // namespace sorvik::db
