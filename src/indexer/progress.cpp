// The progress events and the ticker thread.
#include "indexer/progress.h"

#include <nlohmann/json.hpp>

#include "core/language.h"

namespace sorvik::indexer {

std::string_view phase_name(IndexPhase p) {
  switch (p) {
    case IndexPhase::Collecting: return "collecting";
    case IndexPhase::Indexing: return "indexing";
    case IndexPhase::Done: return "done";
  }
  // Reached only by a value outside the three enumerators. The switch has no default, so a
  // compiler that checks enum switches can point out a newly added phase.
  return "done";
}

// An ordered_json object keeps insertion order, so the order of these assignments is the member
// order of the event.
nlohmann::ordered_json progress_json(const IndexProgress& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["folder_id"] = p.folder_id;
  j["phase"] = phase_name(p.phase);
  j["total"] = p.total ? nlohmann::ordered_json(*p.total) : nlohmann::ordered_json(nullptr);
  j["scanned"] = p.scanned;
  j["indexed"] = p.indexed;
  j["skipped"] = p.skipped;
  j["errors"] = p.errors;
  j["current"] = p.current;
  j["done"] = p.done;
  if (!p.error.empty()) j["error"] = p.error;
  return j;
}

void emit_indexing_progress(ShellServices* shell, const IndexProgress& p) {
  if (!shell) return;
  try {
    shell->emit("indexing-progress", progress_json(p));
  } catch (...) {
    // Progress is best effort.
  }
}

void emit_index_failure(ShellServices* shell, std::int64_t folder_id, const std::string& message) {
  if (!shell) return;
  // A plain JSON object keeps its members sorted by key.
  nlohmann::json j = nlohmann::json::object();
  j["folder_id"] = folder_id;
  j["phase"] = "done";
  j["total"] = nullptr;
  j["scanned"] = 0;
  j["indexed"] = 0;
  j["skipped"] = 0;
  j["errors"] = 1;
  j["current"] = message;
  j["done"] = true;
  try {
    shell->emit("indexing-progress", j);
  } catch (...) {
  }
}

std::string cancelled_text() { return std::string(pick_text("취소됨", "Cancelled", "キャンセルしました")); }

void emit_verify_progress(ShellServices* shell, const VerifyProgress& p) {
  if (!shell) return;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["folder_id"] = p.folder_id;
  j["total"] = p.total;
  j["checked"] = p.checked;
  j["removed"] = p.removed;
  j["done"] = p.done;
  try {
    shell->emit("verify-progress", j);
  } catch (...) {
  }
}

// The thread starts in the constructor body, when mu_, cv_ and running_ are already initialised
// for it to use.
Ticker::Ticker(std::chrono::milliseconds interval, std::function<void()> tick) {
  thread_ = std::thread([this, interval, tick = std::move(tick)] {
    // The first tick goes out as soon as the thread starts, even when already stopped.
    std::unique_lock lock(mu_);
    do {
      // The tick runs without the lock, so stop() can clear running_ during a slow tick; its join
      // then waits for that tick to finish.
      lock.unlock();
      tick();
      lock.lock();
      // The predicate ignores spurious wake-ups and ends the wait at once when stopped. The
      // interval counts from the end of a tick: a 50 ms tick at 400 ms repeats about every 450 ms.
      cv_.wait_for(lock, interval, [this] { return !running_; });
    } while (running_);
  });
}

Ticker::~Ticker() { stop(); }

void Ticker::stop() {
  {
    // Changing the flag under the mutex keeps it from slipping between the predicate check and the
    // sleep, where the notify would be lost and the stop delayed by up to one interval.
    std::lock_guard lock(mu_);
    running_ = false;
  }
  cv_.notify_all();
  // The joinable check lets the destructor follow an explicit stop(). The tick itself must not
  // call stop(): the thread would be joining itself.
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<Ticker> start_progress_ticker(std::shared_ptr<ShellServices> shell, std::int64_t folder_id,
                                              std::shared_ptr<WalkProgress> walk) {
  // The closure shares ownership of the shell and the walk counters, so both outlive the thread's
  // last tick.
  return std::make_unique<Ticker>(TICK_INTERVAL, [shell = std::move(shell), folder_id, walk = std::move(walk)] {
    IndexProgress p;
    p.folder_id = folder_id;
    p.phase = IndexPhase::Collecting;
    p.scanned = walk->entries.load();
    p.skipped = walk->folders.load();
    {
      // Held only for the string copy, so a slow emit does not block the walk in set_current().
      std::lock_guard lock(walk->current_mu);
      p.current = walk->current;
    }
    emit_indexing_progress(shell.get(), p);
  });
}

}  // namespace sorvik::indexer
