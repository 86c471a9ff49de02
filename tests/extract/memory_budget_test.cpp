// The extraction memory budget: grants taken together never pass it, a grant as large as the
// budget waits for the others and then runs alone, previews find the reserve that indexing
// leaves free, and a waiter gives up at its deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "extract/memory_budget.h"

namespace sorvik::extract {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t MiB = 1ull << 20;

TEST(MemoryBudget, SizedFromTheMachine) {
  EXPECT_EQ(extraction_budget_for(4ull << 30), 256 * MiB);
  EXPECT_EQ(extraction_budget_for(8ull << 30), 512 * MiB);
  EXPECT_EQ(extraction_budget_for(24ull << 30), 1024 * MiB);
  EXPECT_EQ(extraction_budget_for(1ull << 30), 256 * MiB);
  // Eight documents and the preview reserve fit side by side.
  const MemoryBudget b(1024 * MiB, 8);
  EXPECT_EQ(b.ordinary_grant(), 1024 * MiB / 9);
  EXPECT_EQ(b.largest_grant(false), 1024 * MiB - b.ordinary_grant());
  EXPECT_EQ(b.largest_grant(true), 1024 * MiB);
  EXPECT_EQ(MemoryBudget(256 * MiB, 8).ordinary_grant(), MIN_GRANT);
}

TEST(MemoryBudget, GrantsTogetherNeverPassTheBudget) {
  MemoryBudget budget(1024 * MiB, 8);
  std::atomic<std::uint64_t> held{0};
  std::atomic<std::uint64_t> worst{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 100; ++k) {
        const bool urgent = (t + k) % 7 == 0;
        const std::uint64_t want = (k % 9 == 0 ? 900 : 100 + (t * 37 + k) % 200) * MiB;
        const std::uint64_t share = *budget.take(want, urgent, std::nullopt, nullptr);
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
  EXPECT_LE(worst.load(), 1024 * MiB);
  EXPECT_LE(budget.peak(), 1024 * MiB);
  EXPECT_EQ(budget.held(), 0u);
}

TEST(MemoryBudget, ALargeGrantRunsAloneAndSmallOnesDoNotPassIt) {
  MemoryBudget budget(1024 * MiB, 8);
  const std::uint64_t small = *budget.take(113 * MiB, false, std::nullopt, nullptr);
  std::atomic<bool> big_in{false};
  std::uint64_t big = 0;
  std::thread t([&] {
    big = *budget.take(4096 * MiB, false, std::nullopt, nullptr);
    big_in = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(big_in.load());
  // A later ordinary request waits behind the large one although it would fit now.
  EXPECT_FALSE(budget.take(100 * MiB, false, std::chrono::steady_clock::now() + 100ms, nullptr));
  // A preview does not: the reserve is there for it.
  const auto preview = budget.take(113 * MiB, true, std::chrono::steady_clock::now() + 100ms, nullptr);
  ASSERT_TRUE(preview);
  budget.give_back(*preview);
  budget.give_back(small);
  t.join();
  EXPECT_EQ(big, budget.largest_grant(false));  // cut to the most one indexing document can get
  EXPECT_TRUE(budget.take(113 * MiB, true, std::nullopt, nullptr));  // the reserve, beside it
}

TEST(MemoryBudget, AWaiterGivesUpAtItsDeadlineOrStop) {
  MemoryBudget budget(1024 * MiB, 8);
  const std::uint64_t all = *budget.take(1024 * MiB, true, std::nullopt, nullptr);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(budget.take(128 * MiB, true, start + 200ms, nullptr));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  std::atomic<bool> stop{true};
  EXPECT_FALSE(budget.take(128 * MiB, false, std::nullopt, &stop));
  budget.give_back(all);
  EXPECT_TRUE(budget.take(128 * MiB, false, std::nullopt, nullptr));  // no ticket left behind
}

}  // namespace
}  // namespace sorvik::extract
