// Waiting for a missing registered folder to come back, then catching it up.
#include "indexer/folder_return.h"

#include <chrono>
#include <mutex>
#include <unordered_set>

#include "core/clock.h"
#include "core/process.h"
#include "core/runtime.h"
#include "files/file_io.h"
#include "indexer/watching.h"
#include "paths/paths.h"

namespace sorvik::indexer {

namespace {

// One test of the folder's path per interval: a single stat, whatever the folder held.
constexpr std::chrono::milliseconds RETURN_POLL{500};

std::mutex AWAITED_MU;
std::unordered_set<std::int64_t> AWAITED;  // guarded by AWAITED_MU

bool start_awaiting(std::int64_t folder_id) {
  std::lock_guard lock(AWAITED_MU);
  return AWAITED.insert(folder_id).second;
}

void stop_awaiting(std::int64_t folder_id) {
  std::lock_guard lock(AWAITED_MU);
  AWAITED.erase(folder_id);
}

// True once the folder is back; false when the wait should end without it.
bool wait_until_back(const JobEnv& env, std::int64_t folder_id, const std::string& path) {
  while (!CLOSING.load()) {
    if (!is_folder_registered(*env.db, folder_id, path)) return false;
    if (files::is_directory(paths::fs_form(path))) return true;
    clock().sleep_for(RETURN_POLL);
  }
  return false;
}

void catch_up_on_return(const JobEnv& env, std::int64_t folder_id, const std::string& path) {
  const bool back = wait_until_back(env, folder_id, path);
  stop_awaiting(folder_id);
  if (!back) return;
  // Watched before its job, so that changes made while the job runs are followed too.
  if (env.watchers) (void)ensure_watching(*env.watchers, folder_id, path, env.db, env.shell);
  startup_index_job(env, folder_id, path);
}

}  // namespace

void await_folder_return(const JobEnv& env, std::int64_t folder_id, const std::string& path) {
  if (!env.runtime || !env.db) return;
  if (!start_awaiting(folder_id)) return;
  env.runtime->spawn_blocking([env, folder_id, path] { catch_up_on_return(env, folder_id, path); });
}

}  // namespace sorvik::indexer
