// What the readers and writers of the two name-store file layouts share: the byte helpers,
// the column reservation of a load and the checks a loaded store must pass before it is used.
// Internal to the store-file code.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "names/store.h"
#include "names/store_file.h"

namespace sorvik::names::file_parts {

AppError bad_file();
AppError zstd_error(std::size_t code);

template <class T>
void put(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.append(b, sizeof(T));
}

inline void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// The varint of ctime as a signed distance from mtime (zigzag: even forward, odd backward).
inline std::uint64_t ctime_delta(std::uint32_t ctime, std::uint32_t mtime) {
  const std::int64_t d = static_cast<std::int64_t>(ctime) - static_cast<std::int64_t>(mtime);
  return d < 0 ? static_cast<std::uint64_t>(-d) * 2 + 1 : static_cast<std::uint64_t>(d) * 2;
}
// The ctime of a stored distance, or false for a distance no valid file holds.
inline bool ctime_from_delta(std::uint64_t u, std::uint32_t mtime, std::uint32_t& out) {
  if (u >= (std::uint64_t{1} << 33)) return false;
  std::int64_t d = static_cast<std::int64_t>(u / 2);
  if (u & 1) d = -d;
  out = clamp_time(static_cast<std::int64_t>(mtime) + d);
  return true;
}

// Calls fn on every per-entry column a file fills.
template <class Fn>
void for_each_column(NameStore& s, Fn&& fn) {
  fn(s.parent), fn(s.name_off), fn(s.name_len), fn(s.fold_off), fn(s.fold_len), fn(s.flags), fn(s.size);
  fn(s.mtime), fn(s.ctime), fn(s.path_order), fn(s.next_sibling);
}

// Most entries a file of `size` bytes may claim (a damaged count must not reserve the world).
bool count_fits_file(std::uint64_t n, std::uint64_t size);

// Reserves every per-entry column for n entries (huge pages advised); false when no
// allocation can hold them.
bool reserve_columns(NameStore& s, std::uint64_t n);

inline bool link_ok(std::uint32_t v, std::uint64_t n) { return v == NO_ENTRY || v < n; }

// Every entry sits once in the child list of its own parent and no parent chain loops.
bool tree_is_sound(const NameStore& s);

// The previous layout: read from just after its magic; written whole, magic first.
Result<LoadedStore> read_v3_body(std::FILE* f, std::uint64_t size);
Status write_v3_body(const NameStore& s, std::FILE* f, std::string_view journal);

}  // namespace sorvik::names::file_parts
