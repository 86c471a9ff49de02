// The two tasks setup starts and never awaits: the folder set-up (one start-up job per
// registered folder, and the count of name-store loads that name searches wait on) and the
// update check a few seconds after start.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

#include "core/app_state.h"
#include "core/context.h"
#include "core/process.h"
#include "indexer/startup_job.h"

namespace sorvik {

// Lists the registered folders and starts each folder's start-up job. `setup_unit` is the unit
// of NAMES_LOADING raised by setup for this task; it is released here (or when the task is
// dropped).
void folder_setup(const AppContext& ctx, const std::shared_ptr<db::Db>& db,
                  const std::shared_ptr<WatcherMap>& watchers, NamesLoadingTicket setup_unit);
// The same with the folder classification given (tests treat temporary folders as drive roots).
void folder_setup(const AppContext& ctx, const std::shared_ptr<db::Db>& db,
                  const std::shared_ptr<WatcherMap>& watchers, NamesLoadingTicket setup_unit,
                  const indexer::FolderTests& tests);

// Deletes the temporary files of our own naming that a process killed mid-write left behind in
// the data folder: "*.json.tmp", and the name stores' "{id}.{pid}.{n}.tmp" in its "names"
// folder. Setup runs it before any task of this start writes; returns how many went.
std::size_t remove_stale_temporaries(const std::filesystem::path& data_dir);

// The hidden files of copies and exports that the "pending-copies" records of earlier runs name
// (fileops::remove_copy_leftovers), with a line in the log. They may lie on a share that does
// not answer, so setup runs this in the background, never on the start's way.
void sweep_copy_leftovers(const std::filesystem::path& data_dir);

// Asks the updater (setup runs this on the blocking pool after Desktop::update_check_delay) for a newer release and emits "update-available"
// {version, notes}. Silent on every failure.
void check_for_update(const AppContext& ctx);

}  // namespace sorvik
