// The update thread of a name-index folder.
#include "indexer/names_collector.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/memory.h"
#include "core/panic.h"
#include "db/db.h"
#include "db/folders.h"
#include "db/journal.h"
#include "indexer/disk_road.h"
#include "indexer/journal_changes.h"
#include "names/compare.h"
#include "names/install.h"
#include "names/registry.h"
#include "names/store_file.h"
#include "paths/paths.h"
#include "platform/privileges/privileges.h"
#include "service/client.h"

namespace sorvik::indexer {
namespace {

using Steady = std::chrono::steady_clock::time_point;

// Keys ordered by folder id, then root component by component.
struct KeyLess {
  // Roots are compared by their components, so two spellings that split alike count as one key and
  // get one thread.
  bool operator()(const std::pair<std::int64_t, std::string>& a, const std::pair<std::int64_t, std::string>& b) const {
    if (a.first != b.first) return a.first < b.first;
    return paths::components(a.second) < paths::components(b.second);
  }
};

struct Running {
  std::mutex mu;  // guards keys
  std::set<std::pair<std::int64_t, std::string>, KeyLess> keys;
};
struct Wake {
  std::mutex mu;  // guards generation
  std::condition_variable cv;
  // A counter and not a flag, because several threads wait on it: each compares it with the value
  // it saw last, so none uses up a wake meant for another.
  std::uint64_t generation = 0;
};
// Never destroyed: detached threads still wait on them while the process exits.
Running& RUNNING_COLLECTORS = *new Running;
Wake& COLLECTOR_WAKE = *new Wake;

// The root must match as well as the id. A failed query also answers false, which ends the
// collector's loop.
bool still_registered(db::Db& db, std::int64_t folder_id, const std::string& root) {
  auto rows = db::query_folders(db);
  if (!rows) return false;
  for (const auto& row : *rows) {
    if (row.id == folder_id && paths::components(row.path) == paths::components(root)) return true;
  }
  return false;
}

// One instance lives on each update thread, and its fields are touched by that thread alone, so
// they need no lock. What it shares with other threads is COLLECTOR_WAKE, the database and the
// name stores.
class Collector {
 public:
  Collector(std::shared_ptr<db::Db> db, std::int64_t folder_id, std::string root, JournalSources sources)
      : db_(std::move(db)), folder_id_(folder_id), root_(std::move(root)), sources_(std::move(sources)) {}

  void run() {
    {
      std::lock_guard lock(COLLECTOR_WAKE.mu);
      seen_generation_ = COLLECTOR_WAKE.generation;
    }
    last_save_ = clock().steady_now();
    // Registration is looked up once per round, so after a folder is removed its thread lasts
    // until the current wait ends, up to SLOW_INTERVAL unless woken.
    while (still_registered(*db_, folder_id_, root_)) {
      cycle();
      wait(interval());
    }
    // Writes what changed since the last periodic save, which no later cycle of this thread would
    // do.
    names::save_dirty_name_indexes();
  }

 private:
  void cycle() {
    bool established = false;
    const CycleResult result = collector_cycle(*db_, folder_id_, root_, sources_, established);
    const Steady now = clock().steady_now();
    succeeded_now_ = result == CycleResult::Succeeded;
    if (succeeded_now_) {
      failures_ = 0;
      ever_succeeded_ = true;
      // A cycle that stored a first position has applied no changes, so the known folders are
      // reconciled once here.
      if (established) sweep(now);
    } else {
      failures_ += 1;
      // The first failure sweeps at once if nothing was swept before. Later ones wait out
      // SWEEP_INTERVAL, so failures polled every two seconds do not each walk the known folders.
      if (!last_sweep_ || now - *last_sweep_ >= SWEEP_INTERVAL) sweep(now);
    }
    if (now - last_save_ >= SAVE_INTERVAL) {
      names::save_dirty_name_indexes();
      // The clock is read again so that the time spent saving does not count towards the next
      // interval.
      last_save_ = clock().steady_now();
    }
  }

  void sweep(Steady now) {
    last_sweep_ = now;
    sweep_known_folders(*db_, folder_id_, root_);
  }

  // After a success, the first three failures in a row keep the two-second pace and the fourth
  // drops it to 300 seconds. A thread that has never succeeded starts slow, unless a wake opened
  // its fast window.
  std::chrono::seconds interval() const {
    const bool fast = succeeded_now_ || (ever_succeeded_ && failures_ < 4) ||
                      (fast_poll_until_ && clock().steady_now() < *fast_poll_until_);
    return fast ? FAST_INTERVAL : SLOW_INTERVAL;
  }

  void wait(std::chrono::seconds interval) {
    std::unique_lock lock(COLLECTOR_WAKE.mu);
    // The predicate is checked before sleeping, so a wake that came during the cycle ends the wait
    // at once. Several wakes since the last look count as one.
    const bool woken =
        COLLECTOR_WAKE.cv.wait_for(lock, interval, [&] { return COLLECTOR_WAKE.generation != seen_generation_; });
    if (!woken) return;
    seen_generation_ = COLLECTOR_WAKE.generation;
    fast_poll_until_ = clock().steady_now() + WAKE_WINDOW;
    failures_ = 0;
  }

  std::shared_ptr<db::Db> db_;
  std::int64_t folder_id_;
  std::string root_;
  JournalSources sources_;
  std::uint64_t seen_generation_ = 0;
  Steady last_save_;
  std::optional<Steady> last_sweep_;
  std::optional<Steady> fast_poll_until_;
  bool ever_succeeded_ = false;
  std::uint32_t failures_ = 0;
  bool succeeded_now_ = false;
};

}  // namespace

// Built on the first call and shared afterwards. The lambda for rescan also fills in the default
// DiskSources, which a bare pointer to rescan_volume would not do.
const JournalSources& system_journal_sources() {
  static const JournalSources sources{
      .is_elevated = [] { return privileges::is_elevated(); },
      .journal_position = [](const std::string& root) { return volumes::journal_position(root); },
      .usn_catch_up = [](const std::string& root, std::uint64_t id,
                         std::int64_t usn) { return volumes::usn_catch_up(root, id, usn); },
      .service_position = [](const std::string& root) { return service::service_position(root); },
      .service_catch_up = [](const std::string& root, std::uint64_t id,
                             std::int64_t usn) { return service::service_catch_up(root, id, usn); },
      .rescan = [](const std::string& root) { return rescan_volume(root); },
  };
  return sources;
}

CycleResult collector_cycle(db::Db& db, std::int64_t folder_id, const std::string& root, const JournalSources& sources,
                            bool& established) {
  const auto saved = db::saved_journal_position(db, folder_id);
  const bool elevated = sources.is_elevated();
  // Set before the attempt, so it is true for a failed first read too; the caller looks at it only
  // after a success.
  established = !saved;
  if (!saved) {
    const auto position = elevated ? sources.journal_position(root) : sources.service_position(root);
    if (!position) return CycleResult::Failed;
    db::update_saved_journal_position(db, folder_id, std::nullopt, position);
    return CycleResult::Succeeded;
  }
  const auto started = clock().steady_now();
  const auto result = elevated ? sources.usn_catch_up(root, saved->journal_id, saved->next_usn)
                               : sources.service_catch_up(root, saved->journal_id, saved->next_usn);
  if (!result) {
    // Only a lost position is given up, and only if the stored one is still the one this cycle
    // started from. The folder is then marked for reindexing and the next cycle establishes a new
    // position. Any other error keeps the position for a retry.
    if (result.error() == volumes::CatchUpError::Lost && db::saved_journal_position(db, folder_id) == saved) {
      (void)db::set_needs_reindex(db, folder_id, true);
      db::update_saved_journal_position(db, folder_id, saved, std::nullopt);
    }
    return CycleResult::Failed;
  }
  const ChangeCounts counts = apply_journal_changes(db, folder_id, root, result->changes);
  // Stored after the changes are applied: if the thread stops in between, the same changes are
  // read again and not skipped.
  db::update_saved_journal_position(db, folder_id, saved, result->position);
  if (!result->changes.empty()) {
    std::fputs(fmt::format("[usn] folder_id={} 변경 {}건 (반영 +{} -{}) {}ms\n", folder_id, result->changes.size(),
                           counts.upserted, counts.removed, elapsed_ms(started))
                   .c_str(),
               stderr);
  }
  return CycleResult::Succeeded;
}

std::optional<names::NameStore> rescan_volume(const std::string& root, const DiskSources& sources) {
  // A drive that is not mounted now leaves an empty folder behind: that is not its content.
  if (!volumes::volume_source(root)) return std::nullopt;
  // One snapshot of the rules serves the whole scan, so a change of settings midway cannot mix two
  // rule sets.
  const auto rules = excludes::current_excludes();
  if (sources.can_scan_in_process(root)) return sources.scan_volume(root, rules->hidden_system, rules->include_all, {});
  const auto listing = sources.service_scan(root, rules->include_all);
  if (!listing) return std::nullopt;
  return store_from_listing(root, *listing, rules->include_all);
}

// The slow listing is made before any store lock is taken. The comparison holds the read lock and
// only the writing of differences holds the write lock, so searches are held up briefly.
std::optional<names::StoreChanges> rescan_catch_up(db::Db& db, std::int64_t folder_id, const std::string& root,
                                                   const JournalSources& sources) {
  const auto index = names::name_index_by_folder(folder_id);
  if (!index || !sources.rescan) return std::nullopt;
  auto fresh = sources.rescan(root);
  if (!fresh) return std::nullopt;
  // The nested folders leave the fresh copy, but those the store still answers for (their first
  // job has not written their rows yet).
  std::vector<names::NestedFolder> nested;
  for (auto& [path, id] : names::nested_folders(db, folder_id)) nested.push_back({std::move(path), id});
  (void)names::carve_nested_out_of(*fresh, folder_id, nested);
  // Found while searches go on; written under the store's own lock, checked against what file
  // events changed meanwhile.
  names::StoreDiff diff;
  {
    const auto store = index->read_store();
    diff = names::diff_stores(*store, *fresh);
  }
  names::StoreChanges changes;
  // Without differences the write lock is never taken and the store is not marked dirty, so no
  // save follows from this call.
  if (!diff.empty()) {
    const auto store = index->write_store();
    changes = names::apply_store_diff(*store, *fresh, diff, excludes::current_excludes()->include_all);
    // A folder handed over while the copy was compared stays out of the store.
    if (index->carve_handed_over(*store, nested) > 0) index->dirty.store(true);
  }
  if (changes.total() > 0) index->dirty.store(true);
  // The fresh copy of the drive goes at once, and its pages back to the system.
  fresh.reset();
  // Emptied before the call below, since memory the diff still holds could not be given back.
  diff = {};
  give_back_free_memory();
  return changes;
}

void catch_up_loaded_store(db::Db& db, std::int64_t folder_id, const std::string& root, const JournalSources& sources) {
  const auto started = clock().steady_now();
  // Taken before the listing exists, to be set against the figure after its release. The shift by
  // 20 turns bytes into MiB: 734003200 becomes 700.
  const auto before = resident_bytes();
  const auto changes = rescan_catch_up(db, folder_id, root, sources);
  if (!changes) return;
  std::fputs(fmt::format("[catch_up] names folder_id={} added={} removed={} changed={} took={}ms resident={}->{} MiB\n", folder_id,
                         changes->added, changes->removed, changes->changed, elapsed_ms(started), before >> 20,
                         resident_bytes() >> 20)
                 .c_str(),
             stderr);
}

void start_names_collector(std::shared_ptr<db::Db> db, std::int64_t folder_id, const std::string& root,
                           const JournalSources& sources) {
  if (!db) return;
  {
    std::lock_guard lock(RUNNING_COLLECTORS.mu);
    // The key is claimed before the thread exists, so a second call for the same folder returns
    // here even if the first thread has not begun to run.
    if (!RUNNING_COLLECTORS.keys.emplace(folder_id, root).second) return;
  }
  // The detached thread may outlive the caller, so it owns copies of the root and sources and a
  // share of the database.
  std::thread([db = std::move(db), folder_id, root, sources] {
    try {
      Collector(db, folder_id, root, sources).run();
    } catch (...) {
      // An exception leaving the thread would end the process. Caught here, it is reported and the
      // key below is still erased, so the collector can be started again.
      const auto error = std::current_exception();
      report_panic(panic_message(error), panic_location(error));
    }
    std::lock_guard lock(RUNNING_COLLECTORS.mu);
    RUNNING_COLLECTORS.keys.erase({folder_id, root});
  }).detach();
}

void wake_names_collectors() {
  {
    std::lock_guard lock(COLLECTOR_WAKE.mu);
    // Raised under the mutex, so it cannot fall between a waiter's check of the counter and its
    // going to sleep, where the notification would be missed.
    COLLECTOR_WAKE.generation += 1;
  }
  COLLECTOR_WAKE.cv.notify_all();
}

std::uint64_t collector_generation() {
  std::lock_guard lock(COLLECTOR_WAKE.mu);
  return COLLECTOR_WAKE.generation;
}

// Stays true during the final save of an ending thread, because the key is erased last.
bool names_collector_running(std::int64_t folder_id, const std::string& root) {
  std::lock_guard lock(RUNNING_COLLECTORS.mu);
  return RUNNING_COLLECTORS.keys.contains({folder_id, root});
}

}  // namespace sorvik::indexer
