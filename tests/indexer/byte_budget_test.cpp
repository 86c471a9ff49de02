// The budget of bytes in flight: many threads taking shares never hold more than the limit
// together, and a share above the limit runs alone instead of waiting forever.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "indexer/byte_budget.h"

namespace sorvik::indexer {
namespace {

TEST(ByteBudget, SharesTogetherNeverPassTheLimit) {
  ByteBudget budget(100);
  std::atomic<std::uint64_t> held{0};
  std::atomic<std::uint64_t> worst{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 200; ++k) {
        const std::uint64_t share = budget.take(10 + (t * 7 + k) % 50);
        const std::uint64_t now = held += share;
        std::uint64_t w = worst.load();
        while (now > w && !worst.compare_exchange_weak(w, now)) {
        }
        held -= share;
        budget.give_back(share);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(worst.load(), 100u);
  EXPECT_LE(budget.peak(), 100u);
}

TEST(ByteBudget, AnOversizedShareWaitsForTheOthersThenRunsAlone) {
  ByteBudget budget(100);
  const std::uint64_t small = budget.take(30);
  std::atomic<bool> got{false};
  std::uint64_t big = 0;
  std::thread t([&] {
    big = budget.take(1'000);
    got = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());  // 30 + 100 would pass the limit
  budget.give_back(small);
  t.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(big, 100u);  // clamped to the whole budget
  EXPECT_EQ(budget.peak(), 100u);
  budget.give_back(big);
  EXPECT_EQ(budget.take(100), 100u);  // nothing left held
}

}  // namespace
}  // namespace sorvik::indexer
