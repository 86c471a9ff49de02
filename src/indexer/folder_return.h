// A registered folder that is gone from its place (deleted, renamed away, its disk taken out)
// is waited for: when its path is a folder again it gets its watcher back and a job that
// catches its index up, queued behind any running job.
#pragma once

#include <cstdint>
#include <string>

#include "indexer/runner.h"

namespace sorvik::indexer {

// Starts waiting for the folder on the blocking pool, unless it is already waited for. The
// wait ends when the folder is back (watcher, then the catch-up job), when it is no longer
// registered under this path, or when the program closes. Without a runtime nothing starts.
void await_folder_return(const JobEnv& env, std::int64_t folder_id, const std::string& path);

}  // namespace sorvik::indexer
