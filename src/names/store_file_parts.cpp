// The column reservation and soundness checks both store-file layouts use.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <zstd.h>

#include "names/store_file_parts.h"

namespace sorvik::names::file_parts {

AppError bad_file() { return AppError::io("bad file"); }

AppError zstd_error(std::size_t code) { return AppError::io(fmt::format("zstd: {}", ZSTD_getErrorName(code))); }

bool count_fits_file(std::uint64_t n, std::uint64_t size) {
  const std::uint64_t by_size = size > UINT64_MAX / 64 ? UINT64_MAX : size * 64;
  return n <= 0xFFFFFFFEull && n <= std::max<std::uint64_t>(65536, by_size);
}

// Room for every entry of every column is reserved once, from the count, before the first
// block: the columns then never move (a growing reservation copied each column whenever the
// file crossed a block boundary). The reservation is address space only (big columns on huge
// pages, names/big_alloc.h); pages are taken as they are filled. A count that no allocation
// can hold rejects the file.
bool reserve_columns(NameStore& s, std::uint64_t n) {
  try {
    for_each_column(s, [&](auto& col) { col.reserve(n); });
    s.first_child.reserve(n + 1);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

// Every entry must sit once in the child list of its own parent, and parents must not loop:
// a damaged file whose links form a cycle is refused instead of trapping later walks. The
// child lists are walked in parallel, each entry claimed once by the walk that meets it (a walk
// that meets a claimed entry stops, so damaged lists cannot run on); then, with every entry in
// its parent's list, every parent chain must reach the top.
bool tree_is_sound(const NameStore& s) {
  const std::uint32_t n = s.count();
  std::vector<std::uint8_t> claimed(n, 0);
  std::atomic<bool> bad{false};
  std::atomic<std::uint64_t> listed{0};
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, std::uint64_t{n} + 1, 4096), [&](const auto& r) {
    std::uint64_t mine = 0;
    for (std::uint64_t slot = r.begin(); slot != r.end(); ++slot) {
      const std::uint32_t want = slot == n ? NO_ENTRY : static_cast<std::uint32_t>(slot);
      for (std::uint32_t e = s.first_child[slot]; e != NO_ENTRY; e = s.next_sibling[e]) {
        if (s.parent[e] != want || std::atomic_ref(claimed[e]).exchange(1, std::memory_order_relaxed) != 0) {
          bad.store(true, std::memory_order_relaxed);
          return;
        }
        ++mine;
      }
      if (bad.load(std::memory_order_relaxed)) return;
    }
    listed.fetch_add(mine, std::memory_order_relaxed);
  });
  if (bad || listed != n) return false;
  // Parent chains, in parallel: 1 not yet known, 2 known to reach the top. A walk stops at a
  // known entry; one longer than n entries can only be going round a cycle.
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, n, 16384), [&](const auto& r) {
    std::vector<std::uint32_t> walk;
    for (std::uint32_t i = r.begin(); i != r.end(); ++i) {
      walk.clear();
      for (std::uint32_t e = i; e != NO_ENTRY && std::atomic_ref(claimed[e]).load(std::memory_order_relaxed) != 2;
           e = s.parent[e]) {
        walk.push_back(e);
        if (walk.size() > n) {
          bad.store(true, std::memory_order_relaxed);
          return;
        }
      }
      for (const auto w : walk) std::atomic_ref(claimed[w]).store(2, std::memory_order_relaxed);
      if (bad.load(std::memory_order_relaxed)) return;
    }
  });
  return !bad;
}

}  // namespace sorvik::names::file_parts
