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
// file crossed a block boundary). The reservation is address space only; pages are taken as
// blocks fill them. A count that no allocation can hold rejects the file.
bool reserve_columns(NameStore& s, std::uint64_t n) {
  try {
    for_each_column(s, [&](auto& col) { col.reserve(n); });
    s.first_child.reserve(n + 1);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  // Huge pages under the big columns before they are first touched.
  for_each_column(s, [](auto& col) { advise_huge(col.data(), col.capacity() * sizeof(*col.data())); });
  advise_huge(s.first_child.data(), s.first_child.capacity() * 4);
  return true;
}

// Every entry must sit once in the child list of its own parent, and parents must not loop:
// a damaged file whose links form a cycle is refused instead of trapping later walks. The
// child lists are walked in parallel, each entry claimed once by the walk that meets it (a walk
// that meets a claimed entry stops, so damaged lists cannot run on); then, with every entry in
// its parent's list, a parent cycle is exactly what leaves entries out of reach of the top.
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
  std::uint64_t reached = 0;
  std::vector<std::uint32_t> stack{s.first_child[n]};
  while (!stack.empty()) {
    const std::uint32_t e = stack.back();
    if (e == NO_ENTRY) {
      stack.pop_back();
      continue;
    }
    stack.back() = s.next_sibling[e];
    ++reached;
    stack.push_back(s.first_child[e]);
  }
  return reached == n;
}

}  // namespace sorvik::names::file_parts
