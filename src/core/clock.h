// The one source of time and sleeps, so that schedules can be tested without waiting.
#pragma once

#include <chrono>
#include <cstdint>

namespace sorvik {

class Clock {
 public:
  virtual ~Clock() = default;
  // Unix seconds; 0 before 1970.
  virtual std::int64_t now_unix() const = 0;
  // A monotonic reading for durations.
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  virtual void sleep_for(std::chrono::milliseconds d) = 0;
};

// The clock in force: the system clock unless a test installed another.
Clock& clock();
// Installs a clock (nullptr restores the system clock). Tests only.
void set_clock_for_testing(Clock* c);

inline std::int64_t now_unix() { return clock().now_unix(); }

// Whole milliseconds since a steady reading, for diagnostics.
inline std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock().steady_now() - since).count();
}

}  // namespace sorvik
