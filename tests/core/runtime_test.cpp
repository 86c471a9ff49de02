// The asynchronous runtime: tasks, timers, the growing blocking pool, thread names, escaped
// exceptions and shutdown with work still queued.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "core/runtime.h"

namespace sorvik {
namespace {

std::string thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

// Waits until n parties arrived; false when that did not happen in time (a safety net against
// a hang, not a timing check).
class Gate {
 public:
  explicit Gate(int n) : n_(n) {}
  bool arrive_and_wait() {
    std::unique_lock lock(mu_);
    if (++arrived_ == n_) cv_.notify_all();
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return arrived_ >= n_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_;
  int arrived_ = 0;
};

TEST(Runtime, BlockingPoolGrowsWhileAllThreadsAreBusy) {
  Runtime rt(1);
  // Six jobs that can only finish together need six pool threads at once.
  constexpr int kJobs = 6;
  Gate gate(kJobs);
  std::atomic<int> passed{0};
  std::mutex names_mu;
  std::vector<std::string> names;
  for (int i = 0; i < kJobs; ++i) {
    rt.spawn_blocking([&] {
      {
        std::lock_guard lock(names_mu);
        names.push_back(thread_name());
      }
      if (gate.arrive_and_wait()) ++passed;
    });
  }
  rt.drain();
  EXPECT_EQ(passed.load(), kJobs);
  for (const auto& n : names) EXPECT_TRUE(n.starts_with("sorvik-blk-")) << n;
}

TEST(Runtime, TasksRunOnNamedWorkersAndTasksMayStartTasks) {
  Runtime rt(2);
  std::atomic<int> ran{0};
  std::string name;
  rt.spawn([&] {
    name = thread_name();
    rt.spawn([&] { ++ran; });
    rt.spawn_blocking([&] { ++ran; });
    rt.spawn_after(std::chrono::milliseconds(5), [&] { ++ran; });
  });
  rt.drain();  // covers the work the first task started
  EXPECT_TRUE(name.starts_with("sorvik-rt-")) << name;
  EXPECT_EQ(ran.load(), 3);
}

TEST(Runtime, EscapedExceptionDoesNotStopTheRuntime) {
  Runtime rt(1);
  std::atomic<int> ran{0};
  rt.spawn([] { throw std::runtime_error("boom"); });
  rt.spawn_blocking([] { throw 42; });
  rt.spawn([&] { ++ran; });
  rt.spawn_blocking([&] { ++ran; });
  rt.drain();
  EXPECT_EQ(ran.load(), 2);
}

TEST(Runtime, ShutdownDropsQueuedWorkWithoutRunningIt) {
  auto token = std::make_shared<int>(0);
  std::atomic<bool> ran{false};
  {
    Runtime rt(1);
    rt.spawn_after(std::chrono::hours(1), [token, &ran] { ran = true; });
    EXPECT_EQ(token.use_count(), 2);
  }
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(token.use_count(), 1);  // the dropped task released what it held
}

}  // namespace
}  // namespace sorvik
