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
  // Eight documents and the preview reserve fit side by side; a heavy one leaves room for two.
  const MemoryBudget b(1024 * MiB, 8);
  EXPECT_EQ(b.ordinary_grant(), 1024 * MiB / 9);
  EXPECT_EQ(b.largest_grant(false), 1024 * MiB - 3 * b.ordinary_grant());
  EXPECT_EQ(b.largest_grant(true), 1024 * MiB);
  EXPECT_EQ(MemoryBudget(256 * MiB, 8).ordinary_grant(), MIN_GRANT);
  EXPECT_EQ(MemoryBudget(256 * MiB, 4).largest_grant(false), 96 * MiB);  // half of what indexing may hold
}

TEST(MemoryBudget, GrantsTogetherNeverPassTheBudgetAndHeavyOnesGoOneAtATime) {
  MemoryBudget budget(1024 * MiB, 8);
  std::atomic<std::uint64_t> held{0};
  std::atomic<std::uint64_t> worst{0};
  std::atomic<int> heavy{0};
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
        const bool is_heavy = !urgent && share > budget.ordinary_grant();
        if (is_heavy) {
          EXPECT_EQ(heavy++, 0);  // one heavy at a time
        }
        held -= share;
        if (is_heavy) --heavy;
        budget.give_back(share, urgent);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(worst.load(), 1024 * MiB);
  EXPECT_LE(budget.peak(), 1024 * MiB);
  EXPECT_EQ(budget.held(), 0u);
}

TEST(MemoryBudget, ALargeGrantKeepsItsPlaceWhileSmallOnesUseWhatIsLeftBesideIt) {
  MemoryBudget budget(1024 * MiB, 8);
  std::vector<std::uint64_t> running;
  for (int i = 0; i < 6; ++i) running.push_back(*budget.take(113 * MiB, false, std::nullopt, nullptr));
  std::atomic<bool> big_in{false};
  std::uint64_t big = 0;
  std::thread t([&] {
    big = *budget.take(400 * MiB, false, std::nullopt, nullptr);
    big_in = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(big_in.load());  // 678 + 400 > 910
  // A later one fits beside the held 678 alone, but not beside the 400 waiting before it.
  EXPECT_FALSE(budget.take(113 * MiB, false, std::chrono::steady_clock::now() + 100ms, nullptr));
  // A preview passes: the reserve is there for it.
  const auto preview = budget.take(113 * MiB, true, std::chrono::steady_clock::now() + 100ms, nullptr);
  ASSERT_TRUE(preview);
  budget.give_back(*preview, true);
  for (int i = 0; i < 3; ++i) budget.give_back(running[static_cast<std::size_t>(i)]);
  t.join();  // 339 held: the 400 fits
  EXPECT_EQ(big, 400 * MiB);
  // Beside 739 held, one more small one fits, a second does not.
  EXPECT_TRUE(budget.take(113 * MiB, false, std::chrono::steady_clock::now() + 100ms, nullptr));
  EXPECT_FALSE(budget.take(113 * MiB, false, std::chrono::steady_clock::now() + 100ms, nullptr));
  // A request larger than what indexing may hold is cut to it and waits until it runs alone.
  EXPECT_FALSE(budget.take(4096 * MiB, false, std::chrono::steady_clock::now() + 100ms, nullptr));
  EXPECT_EQ(budget.held(), 852 * MiB);
}

TEST(MemoryBudget, AWaiterGivesUpAtItsDeadlineOrStop) {
  MemoryBudget budget(1024 * MiB, 8);
  const std::uint64_t all = *budget.take(1024 * MiB, true, std::nullopt, nullptr);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(budget.take(128 * MiB, true, start + 200ms, nullptr));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  std::atomic<bool> stop{true};
  EXPECT_FALSE(budget.take(128 * MiB, false, std::nullopt, &stop));
  budget.give_back(all, true);
  EXPECT_TRUE(budget.take(128 * MiB, false, std::nullopt, nullptr));  // no ticket left behind
}

}  // namespace
}  // namespace sorvik::extract
