// The network-folder poller: network folders get no watcher, so every five minutes each
// registered network folder that can be reached is walked by name and metadata (never by
// content) and compared with its stored rows: new files are added, findable by name; changed
// ones get their new size and time; rows of files no longer met are removed. A folder's
// writes go in one transaction; the page hears of each folder's changes by "watcher-change".
// A share mounted inside a registered local folder is polled the same way (the folder's
// watcher leaves it alone): with the folder's own walk filter, against the folder's rows below
// the share's mount point only.
// No call of the poller's waits on a share: the folder check and the walk go through the
// bounded file calls, so a share that stopped answering is passed after the bound (a
// "[nas_poller]" line names it and says why, its rows stay) and the next folder is polled.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/context.h"

namespace sorvik::db { class Db; }

namespace sorvik::indexer {

inline constexpr std::chrono::seconds POLL_FIRST_DELAY{60};
inline constexpr std::chrono::seconds POLL_INTERVAL{300};

// The environment variable that sets both waits to a number of seconds (1 to 86400), so that a
// run of the whole program (tests) sees cycles without waiting minutes.
inline constexpr const char* POLL_SECONDS_VARIABLE = "SORVIK_POLL_SECONDS";

struct PollSchedule {
  std::chrono::seconds first = POLL_FIRST_DELAY;
  std::chrono::seconds interval = POLL_INTERVAL;
};

// The schedule in force: the constants above, or both set by POLL_SECONDS_VARIABLE.
PollSchedule poll_schedule();

// What one poll of one folder did.
struct PollCounts {
  std::uint64_t added = 0;         // new and changed files written
  std::uint64_t removed = 0;       // rows removed
  bool walk_errors = false;        // something could not be read: nothing was removed
  bool left_for_reindex = false;   // a changed file holds text only a re-index can renew
  bool no_answer = false;          // the share (or a folder of it) did not answer: passed
};

// Polls one registered network folder, its rows written with `now` (Unix seconds) as the
// time they were indexed.
PollCounts poll_network_folder(db::Db& db, ShellServices* shell, std::int64_t folder_id, const std::string& path,
                               std::int64_t now);

// One cycle: every registered folder that is a reachable network folder, and the shares inside
// every registered local folder, newest first. Returns the number of folders polled.
std::size_t poll_cycle(db::Db& db, ShellServices* shell);

// The loop, on a thread of the blocking pool: the first cycle POLL_FIRST_DELAY after the
// start, each next one POLL_INTERVAL after the previous one ended, until should_stop says so.
void nas_poller(const std::shared_ptr<db::Db>& db, std::shared_ptr<ShellServices> shell,
                const std::function<bool()>& should_stop);

}  // namespace sorvik::indexer
