// The flood guard's window and report interval.
#include "watcher/flood_guard.h"

#include <limits>

namespace sorvik::watcher {

void FloodGuard::roll(Instant now) {
  // A clock that went backwards counts as no time passed.
  if (!window_start_ || (now > *window_start_ && now - *window_start_ > FLOOD_WINDOW)) {
    window_start_ = now;
    count_ = 0;
  }
}

bool FloodGuard::add(std::uint64_t n, Instant now) {
  roll(now);
  const auto room = std::numeric_limits<std::uint64_t>::max() - count_;
  count_ += n < room ? n : room;
  return count_ > FLOOD_THRESHOLD;
}

void FloodGuard::overflow(Instant now) {
  roll(now);
  if (count_ <= FLOOD_THRESHOLD) count_ = FLOOD_THRESHOLD + 1;
}

bool FloodGuard::report_due(Instant now) {
  if (last_report_ && (now < *last_report_ || now - *last_report_ < FLOOD_REPORT_INTERVAL)) return false;
  last_report_ = now;
  return true;
}

}  // namespace sorvik::watcher
