// Registered folders that go away and come back.
#include "indexer/folder_return.h"

#include <chrono>
#include <mutex>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/missing_folders.h"
#include "core/process.h"
#include "core/runtime.h"
#include "platform/bounded_io/bounded_io.h"
#include "platform/bounded_io/listing.h"
#include "indexer/startup_job.h"
#include "indexer/watching.h"
#include "paths/paths.h"

namespace sorvik::indexer {

namespace {

// One test of the folder's path per interval: a single stat, whatever the folder held.
constexpr std::chrono::milliseconds RETURN_POLL{500};

// The folders a thread waits for (one thread per folder), named in core/process.h.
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

void emit_index_ready(ShellServices* shell, std::int64_t folder_id) {
  if (!shell) return;
  try {
    shell->emit("index-ready", nlohmann::ordered_json(folder_id));
  } catch (...) {
  }
}

// True once the folder is back; false when the wait should end without it.
bool wait_until_back(const JobEnv& env, std::int64_t folder_id, const std::string& path) {
  while (!CLOSING.load()) {
    if (!is_folder_registered(*env.db, folder_id, path)) return false;
    if (!folder_is_away(path)) return true;
    clock().sleep_for(RETURN_POLL);
  }
  return false;
}

void take_up_on_return(const JobEnv& env, std::int64_t folder_id, const std::string& path) {
  // Its watcher lost the folder for good (a deleted folder's watch is gone, a renamed one's
  // follows it elsewhere); a new one starts when the folder is back.
  if (env.watchers && folder_is_away(path)) env.watchers->remove(folder_id);
  const bool back = wait_until_back(env, folder_id, path);
  stop_awaiting(folder_id);
  if (!back) {
    // Removed (or moved to another path) while away: nothing of this folder is left to hide.
    if (!is_folder_registered(*env.db, folder_id, path)) set_folder_missing(folder_id, false);
    return;
  }
  // A drive's start-up road tells the page itself once its store is published.
  if (registered_as_drive(path)) {
    set_folder_missing(folder_id, false);
  } else {
    note_folder_back(env.shell.get(), folder_id);
  }
  const AppContext app{env.shell, env.runtime, nullptr, std::nullopt, {}};
  load_name_index_job(app, folder_id, path, env.db, env.watchers, NamesLoadingTicket{});
}

}  // namespace

bool registered_as_drive(const std::string& path) { return path.ends_with('/') && !paths::parse_share_address(path); }

bool folder_is_away(const std::string& path, const FolderTests& tests) {
  if (tests.is_network && tests.is_network(path)) return false;
  if (registered_as_drive(path)) return !(tests.is_drive_root && tests.is_drive_root(path));
  // A share that does not answer is not taken for gone: the poller's rules hold for it.
  const int status = bounded_io::folder_status(paths::fs_form(path));
  return status != 0 && status != bounded_io::NO_ANSWER;
}

void note_folder_away(const JobEnv& env, std::int64_t folder_id, const std::string& path) {
  set_folder_missing(folder_id, true);
  // A drive's running watcher follows its volume: the mount brings it back (note_folder_back).
  if (registered_as_drive(path) && env.watchers && watcher::is_watched(*env.watchers, folder_id, path)) return;
  if (!env.runtime || !env.db || !start_awaiting(folder_id)) return;
  env.runtime->spawn_blocking([env, folder_id, path] { take_up_on_return(env, folder_id, path); });
}

void note_folder_back(ShellServices* shell, std::int64_t folder_id) {
  if (set_folder_missing(folder_id, false)) emit_index_ready(shell, folder_id);
}

PresenceListener presence_listener(const JobEnv& env) {
  // The watcher map holds the watcher that holds this listener: it is reached weakly.
  std::weak_ptr<WatcherMap> watchers = env.watchers;
  return [db = env.db, watchers, shell = env.shell, runtime = env.runtime](std::int64_t folder_id,
                                                                           const std::string& path, bool present) {
    if (present) {
      note_folder_back(shell.get(), folder_id);
      return;
    }
    note_folder_away(JobEnv{db, watchers.lock(), shell, runtime}, folder_id, path);
  };
}

}  // namespace sorvik::indexer
