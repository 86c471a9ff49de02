// A budget of bytes in flight shared by the threads of one job: a thread takes its share
// before work whose memory grows with it and gives it back after. A share larger than the
// whole budget is taken alone (it waits until nothing else is held), so no work ever waits
// forever and at most one oversized piece runs at a time.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace sorvik::indexer {

class ByteBudget {
 public:
  explicit ByteBudget(std::uint64_t limit) : limit_(std::max<std::uint64_t>(limit, 1)) {}

  // Waits until `bytes` fit beside what is held (or nothing is held) and takes them; returns
  // the share actually taken, to be handed to give_back.
  std::uint64_t take(std::uint64_t bytes) {
    const std::uint64_t share = std::min(bytes, limit_);
    std::unique_lock lock(mu_);
    freed_.wait(lock, [&] { return held_ == 0 || held_ + share <= limit_; });
    held_ += share;
    peak_ = std::max(peak_, held_);
    return share;
  }

  void give_back(std::uint64_t share) {
    {
      std::lock_guard lock(mu_);
      held_ -= std::min(share, held_);
    }
    freed_.notify_all();
  }

  // The most ever held at once (tests and diagnostics).
  std::uint64_t peak() const {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  const std::uint64_t limit_;
  mutable std::mutex mu_;  // guards held_ and peak_
  std::condition_variable freed_;
  std::uint64_t held_ = 0;
  std::uint64_t peak_ = 0;
};

}  // namespace sorvik::indexer
