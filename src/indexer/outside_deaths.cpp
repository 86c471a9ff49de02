// The record of documents whose workers were ended from outside: reading, counting, holding.
#include "indexer/outside_deaths.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "db/db.h"

namespace sorvik::indexer {

namespace {

using Kind = extract::ParseOutcome::Kind;

// The path is the map key, so size and mtime alone decide here whether a stored count still speaks
// for the file.
bool same_file(const db::OutsideDeaths& r, const WalkEntry& e) {
  return r.size == static_cast<std::int64_t>(e.size) && r.mtime == e.mtime;
}

// The worker got to the end of the document (with or without its text): the row is broken.
bool ended_by_itself(Kind kind) { return kind == Kind::Text || kind == Kind::NoText || kind == Kind::Failed; }

}  // namespace

OutsideDeathRecord::OutsideDeathRecord(db::Db& db, std::int64_t folder_id) : db_(db), folder_id_(folder_id) {
  // A failed read leaves records_ empty, so every file then starts with the full limit.
  if (auto stored = db::folder_outside_deaths(db, folder_id)) records_ = std::move(*stored);
}

int OutsideDeathRecord::tries_left(const WalkEntry& entry) const {
  std::lock_guard lock(mu_);
  const auto it = records_.find(entry.db_path);
  if (it == records_.end() || !same_file(it->second, entry)) return OUTSIDE_DEATHS_LIMIT;
  // A stored count can pass the limit, since one outcome may add several deaths; the clamp keeps
  // the result from going negative: 2 deaths leave 1 try, 4 leave 0.
  return static_cast<int>(std::max<std::int64_t>(OUTSIDE_DEATHS_LIMIT - it->second.deaths, 0));
}

void OutsideDeathRecord::note(const WalkEntry& entry, const extract::ParseOutcome& outcome) {
  std::unique_lock lock(mu_);
  const auto it = records_.find(entry.db_path);
  if (ended_by_itself(outcome.kind)) {
    if (it == records_.end()) return;
    records_.erase(it);
    // The entry is dropped under the lock, but the database write runs after its release, so other
    // parse threads don't wait on it.
    lock.unlock();
    if (auto st = db::forget_outside_deaths(db_, entry.db_path); !st) {
      std::fputs(
          fmt::format("[index] outside deaths of {} not forgotten: {}\n", entry.db_path, st.error().text()).c_str(),
          stderr);
    }
    return;
  }
  if (outcome.outside_deaths <= 0) return;
  // A record with another size or mtime counts as 0: 2 deaths stored for the earlier mtime plus 1
  // now give 1, not 3.
  const std::int64_t before = it != records_.end() && same_file(it->second, entry) ? it->second.deaths : 0;
  const db::OutsideDeaths now{static_cast<std::int64_t>(entry.size), entry.mtime, before + outcome.outside_deaths};
  records_.insert_or_assign(entry.db_path, now);
  lock.unlock();
  if (auto st = db::save_outside_deaths(db_, folder_id_, entry.db_path, now); !st) {
    std::fputs(fmt::format("[index] outside deaths of {} not saved: {}\n", entry.db_path, st.error().text()).c_str(),
               stderr);
  }
  // Only the call that crosses the limit prints: going from 2 to 3 does, from 3 to 4 doesn't.
  if (before < OUTSIDE_DEATHS_LIMIT && now.deaths >= OUTSIDE_DEATHS_LIMIT) {
    std::fputs(fmt::format("[index] folder_id={} {}: its reader was ended from outside {} times in a row (the "
                           "out-of-memory killer or a kill); not read again until the file changes, its stored text "
                           "kept\n",
                           folder_id_, entry.db_path, now.deaths)
                   .c_str(),
               stderr);
  }
}

}  // namespace sorvik::indexer
