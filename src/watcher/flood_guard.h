// The flood guard of one watched folder: events are counted per window of 10 seconds; while
// more than 1000 have arrived in the window, batches are dropped and the folder is left to a
// re-index; the page hears of it at most once a minute.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace sorvik::watcher {

inline constexpr std::chrono::seconds FLOOD_WINDOW{10};
inline constexpr std::uint64_t FLOOD_THRESHOLD = 1000;
inline constexpr std::chrono::seconds FLOOD_REPORT_INTERVAL{60};

class FloodGuard {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // Counts a batch of n events at `now`; true when the window is flooded and the batch is to
  // be dropped. A window ends once more than FLOOD_WINDOW has passed since it began.
  bool add(std::uint64_t n, Instant now);

  // The kernel lost events: the rest of the window counts as flooded.
  void overflow(Instant now);

  // A new window starts with the next batch (after a re-scan has caught up with the disk).
  void reset() {
    window_start_.reset();
    count_ = 0;
  }

  // True when no flood was reported in the last FLOOD_REPORT_INTERVAL; a true answer counts
  // as the report.
  bool report_due(Instant now);

 private:
  void roll(Instant now);

  std::optional<Instant> window_start_;
  std::uint64_t count_ = 0;
  std::optional<Instant> last_report_;
};

}  // namespace sorvik::watcher
