// The system clock and the test override behind clock().
#include "core/clock.h"

#include <atomic>
#include <thread>

namespace sorvik {

namespace {

// Serves time and sleeps through one replaceable pointer: clock() yields the installed override,
// or the static system clock while the pointer is null.
class SystemClock final : public Clock {
 public:
  std::int64_t now_unix() const override {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    return secs < 0 ? 0 : secs;
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }
  void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

SystemClock system_clock_instance;
// Not owned: an installed clock must outlive its use, since clock() hands out a plain reference.
std::atomic<Clock*> installed_clock{nullptr};

}  // namespace

Clock& clock() {
  // Pairs with the release store in set_clock_for_testing, so a thread that sees the pointer also
  // sees the finished object.
  Clock* c = installed_clock.load(std::memory_order_acquire);
  return c ? *c : system_clock_instance;
}

void set_clock_for_testing(Clock* c) { installed_clock.store(c, std::memory_order_release); }

}  // namespace sorvik
