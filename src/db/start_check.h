// Whether this start can use the database of its data folder, found out before the page is
// served: the database and its log files are plain files (never links), no other program holds
// the database, and the disk has room for its log files. A start that cannot use it ends with the
// reason worded for the user; the file is never moved aside for any of these reasons (only a
// file that is not a database, or is damaged, is: open_db_with_fallback).
#pragma once

#include <filesystem>
#include <string>

#include "core/errors.h"

namespace sorvik::db {

// What keeps a start from its database.
enum class StartProblem {
  None,      // usable (or for the fallback of open_db_with_fallback to mend)
  NotAFile,  // the database or one of its log files is a link or not a plain file
  InUse,     // another program holds the database
  DiskFull,  // the disk of the data folder has no room left
  Unusable,  // any other failure to open it
};

struct StartCheck {
  StartProblem problem = StartProblem::None;
  std::string detail;  // the file's name (NotAFile) or the database's own error text
};

// Opens the database as the start will (created when missing, write-ahead log), waits the busy
// time-out for a write lock and lets go of everything again. Changes nothing else.
StartCheck check_database_for_start(const std::filesystem::path& data_dir);

// The problem of an error that open_db_with_fallback returned (the file was kept).
StartCheck start_problem_of(const AppError& error, const std::filesystem::path& data_dir);

// The reason a start ends, in the UI language of this moment, naming the folder or file.
std::string start_problem_text(const StartCheck& check, const std::filesystem::path& data_dir);

}  // namespace sorvik::db
