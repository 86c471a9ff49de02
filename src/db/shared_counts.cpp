// Counts kept for one state of the database, and counts started ahead on threads of their own.
#include "db/shared_counts.h"

#include <system_error>
#include <vector>

namespace sorvik::db {
namespace {

bool even(std::uint64_t generation) { return generation % 2 == 0; }

}  // namespace

// The futures are taken out under the lock and waited for after it is released. A running task
// reads generation_ through this object, so the object must outlive it.
SharedCounts::~SharedCounts() {
  std::vector<std::shared_future<std::optional<std::int64_t>>> running;
  {
    std::lock_guard lock(mu_);
    running.swap(running_);
  }
  for (auto& f : running) f.wait();
}

std::optional<std::shared_future<std::optional<std::int64_t>>> SharedCounts::find(const std::string& key,
                                                                                   std::uint64_t generation) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(key);
  if (it == entries_.end() || it->second.generation != generation) return std::nullopt;
  return it->second.value;
}

// Entries can go while their counts still run, because running_ holds a second copy of such a
// future. Releasing the last reference to a std::async result blocks until the task ends, which
// must not happen under mu_; hence only finished futures leave running_.
void SharedCounts::prune(std::uint64_t generation) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = it->second.generation == generation ? std::next(it) : entries_.erase(it);
  }
  if (entries_.size() >= kMaxEntries) entries_.clear();
  std::erase_if(running_, [](const auto& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
}

Result<std::int64_t> SharedCounts::get(const std::string& key, const Compute& compute) {
  const std::uint64_t before = generation_.load(std::memory_order_acquire);
  if (even(before)) {
    if (auto kept = find(key, before)) {
      // Waits on a copy of the future, without mu_. An empty value falls through to a count made
      // here.
      if (const auto value = kept->get()) return *value;
    }
  }
  auto counted = compute();
  // A write that came and went during compute() turns a reading of 4 into 6: the count is returned
  // but not kept.
  if (!counted || !even(before) || generation_.load(std::memory_order_acquire) != before) return counted;
  std::promise<std::optional<std::int64_t>> ready;
  ready.set_value(*counted);
  std::lock_guard lock(mu_);
  prune(before);
  entries_[key] = Entry{before, ready.get_future().share()};
  return counted;
}

void SharedCounts::prefetch(const std::string& key, Compute compute) {
  const std::uint64_t before = generation_.load(std::memory_order_acquire);
  if (!even(before)) return;
  std::lock_guard lock(mu_);
  const auto it = entries_.find(key);
  // Checked under the same hold of mu_ as the insertion below, so two calls for one key start one
  // thread.
  if (it != entries_.end() && it->second.generation == before) return;
  prune(before);
  try {
    auto task = std::async(std::launch::async, [this, before, compute = std::move(compute)]() -> std::optional<std::int64_t> {
      auto counted = compute();
      if (!counted || generation_.load(std::memory_order_acquire) != before) return std::nullopt;
      return *counted;
    });
    auto shared = task.share();
    entries_[key] = Entry{before, shared};
    running_.push_back(std::move(shared));
  } catch (const std::system_error&) {
    // No thread: the count is computed when it is asked.
  }
}

}  // namespace sorvik::db
