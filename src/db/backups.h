// Opening the database at start with its fallback: a file that cannot be opened is moved
// aside under a time-stamped backup name (with its log files) and a fresh one is created.
// Also the clean-up that keeps the three newest backups.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/errors.h"

namespace sorvik::db {

class Db;

inline constexpr const char* DB_FILE_NAME = "sorvik.db";

// "sorvik.backup.{secs}.db"
std::string backup_file_name(std::int64_t unix_secs);

// Opens "sorvik.db" in the data folder, waiting the busy time-out for another holder. A file
// that is not a database, is damaged or has a newer layout is reported, moved (with its -wal
// and -shm) to a backup name and replaced by a fresh file (error: "failed to create fresh
// database"). Any other failure (busy, locked, unreadable) keeps the file and is returned.
Result<std::shared_ptr<Db>> open_db_with_fallback(const std::filesystem::path& data_dir);

// Keeps the three newest backups in the folder (newest by the seconds in their names) and
// deletes the others with their log files. Silent.
void prune_db_backups(const std::filesystem::path& data_dir);

}  // namespace sorvik::db
