// The column reservation and soundness checks both store-file layouts use.
#include <algorithm>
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
// a damaged file whose links form a cycle is refused instead of trapping later walks.
bool tree_is_sound(const NameStore& s) {
  const std::uint32_t n = s.count();
  std::vector<std::uint8_t> seen(n, 0);
  std::uint64_t listed = 0;
  for (std::uint64_t slot = 0; slot <= n; ++slot) {
    const std::uint32_t want = slot == n ? NO_ENTRY : static_cast<std::uint32_t>(slot);
    for (std::uint32_t e = s.first_child[slot]; e != NO_ENTRY; e = s.next_sibling[e]) {
      if (seen[e] || s.parent[e] != want) return false;
      seen[e] = 1;
      ++listed;
    }
  }
  if (listed != n) return false;
  // Parent chains: 0 unknown, 1 on the walk in progress, 2 known to reach the top.
  std::fill(seen.begin(), seen.end(), 0);
  std::vector<std::uint32_t> walk;
  for (std::uint32_t i = 0; i < n; ++i) {
    walk.clear();
    std::uint32_t e = i;
    while (e != NO_ENTRY && seen[e] == 0) {
      seen[e] = 1;
      walk.push_back(e);
      e = s.parent[e];
    }
    if (e != NO_ENTRY && seen[e] == 1) return false;
    for (auto w : walk) seen[w] = 2;
  }
  return true;
}

}  // namespace sorvik::names::file_parts
