// The extraction memory budget: its size from the machine, and the grants.
#include "extract/memory_budget.h"

#include <algorithm>
#include <fstream>
#include <string>

namespace sorvik::extract {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

}  // namespace

// 0 stands for an unknown size and gets a middle value of 512 MiB. A 6 GiB machine gets 384 MiB.
std::uint64_t extraction_budget_for(std::uint64_t machine_bytes) {
  if (machine_bytes == 0) return 512ull << 20;
  return std::clamp<std::uint64_t>(machine_bytes / 16, 256ull << 20, 1ull << 30);
}

std::uint64_t machine_memory_bytes(const std::filesystem::path& meminfo) {
  // fs-gate: system /proc/meminfo, or a test's copy of it
  std::ifstream in(meminfo);
  std::string key;
  while (in >> key) {
    if (key == "MemTotal:") {
      std::uint64_t kib = 0;
      in >> kib;
      return kib * 1024;
    }
    // Skips the value and unit, so that the next word read is again a key.
    in.ignore(4096, '\n');
  }
  return 0;
}

// With 1 GiB and 7 workers, the ordinary grant and the reserve are 128 MiB each, and heavy is 1024
// - 128 - 256 = 640 MiB. With 3 workers they are 256 MiB, and half of the remaining 768, 384 MiB,
// wins over 256. Raising total to two MIN_GRANT keeps the clamp's bounds in order, and the inner
// min keeps the subtraction from wrapping.
MemoryBudget::MemoryBudget(std::uint64_t total, unsigned workers)
    : total_(std::max(total, 2 * MIN_GRANT)),
      ordinary_(std::clamp<std::uint64_t>(total_ / (std::max(workers, 1u) + 1), MIN_GRANT, total_ / 2)),
      reserve_(ordinary_),
      heavy_(std::max(total_ - reserve_ - std::min(2 * ordinary_, total_ - reserve_), (total_ - reserve_) / 2)) {}

// The result is the share really taken, which may be less than asked. Pass that number and the
// same urgent flag to give_back.
std::optional<std::uint64_t> MemoryBudget::take(std::uint64_t bytes, bool urgent,
                                                std::optional<steady_clock::time_point> until,
                                                const std::atomic<bool>* stop) {
  const std::uint64_t share = std::min(bytes, largest_grant(urgent));
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = next_ticket_++;
  const bool heavy = !urgent && share > ordinary_;
  if (!urgent) waiting_.emplace(ticket, share);
  auto fits = [&] {
    if (urgent) return held_ + share <= total_;
    std::uint64_t ahead = 0;  // the shares of the ordinary requests waiting before this one
    for (const auto& [t, s] : waiting_) {
      if (t == ticket) break;
      ahead += s;
    }
    if (heavy && heavy_held_) return false;
    return held_ + ahead + share <= total_ - reserve_;
  };
  for (;;) {
    // Tested before stop and deadline, so a request that fits is granted even if its time is
    // already up.
    if (fits()) break;
    const bool given_up = (stop && stop->load()) || (until && steady_clock::now() >= *until);
    if (given_up) {
      // Otherwise its share would count as ahead of later tickets for good.
      if (!urgent) waiting_.erase(ticket);
      lock.unlock();
      changed_.notify_all();  // the next in line may fit now
      return std::nullopt;
    }
    // Stops and deadlines are polled: neither notifies.
    auto wake = steady_clock::now() + milliseconds(100);
    if (until) wake = std::min(wake, *until);
    changed_.wait_until(lock, wake);
  }
  if (!urgent) waiting_.erase(ticket);
  held_ += share;
  if (heavy) heavy_held_ = true;
  peak_ = std::max(peak_, held_);
  lock.unlock();
  changed_.notify_all();  // the next in line may fit beside this one
  return share;
}

void MemoryBudget::give_back(std::uint64_t bytes, bool urgent) {
  {
    std::lock_guard lock(mu_);
    // The min keeps the unsigned count from wrapping below zero.
    held_ -= std::min(bytes, held_);
    // Uses the same test as take, so a wrong size or flag here would leave heavy_held_ set, or
    // clear it while a heavy document still runs.
    if (!urgent && bytes > ordinary_) heavy_held_ = false;
  }
  changed_.notify_all();
}

std::uint64_t MemoryBudget::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::uint64_t MemoryBudget::peak() const {
  std::lock_guard lock(mu_);
  return peak_;
}

}  // namespace sorvik::extract
