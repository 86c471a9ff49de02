// A name-store file whose table claims more than its frames hold: a real store written by the
// program, then the plain size of its first names frame in the footer's table set to a claim
// (the frame itself left as it is), as a damaged or forged file would have it. Its names are
// random enough that the frame is large, so a claim of almost 4 GiB passes every check that
// compares sizes with sizes alone. Or the claim made true: the names frame replaced by one that
// really decompresses to almost 4 GiB (run-length blocks), which the names' lengths do not back.
// Used by the store-file tests and the fuzz seeds.
#pragma once

#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "names/finish.h"
#include "names/store.h"
#include "names/store_file.h"

namespace sorvik::names::testing {

// A zstd frame of `bytes` copies of one byte, in run-length blocks of 128 KiB: four bytes of
// file for each block, so almost 4 GiB take about 128 KiB.
inline std::string run_length_frame(std::uint64_t bytes, char byte) {
  constexpr std::uint32_t kBlock = 128 << 10;
  std::string out;
  const auto put = [&](std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put(ZSTD_MAGICNUMBER, 4);
  out += static_cast<char>(0xC0);    // an 8-byte content size, a window descriptor, no checksum
  out += static_cast<char>(7 << 3);  // a window of 128 KiB
  put(bytes, 8);
  std::uint64_t left = bytes;
  do {
    const std::uint32_t size = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, kBlock));
    left -= size;
    put((left == 0 ? 1u : 0u) | (1u << 1) | (size << 3), 3);  // last?, run-length, size
    out += byte;
  } while (left > 0);
  return out;
}

// The bytes of such a file; empty when writing the store failed. `scratch` is a file path the
// store is written to first. With a `names_frame`, that frame takes the place of the first
// names frame in the file (its compressed size in the table follows it).
inline std::string store_claiming_names(const std::filesystem::path& scratch, std::uint64_t claimed,
                                        const std::string* names_frame = nullptr) {
  constexpr std::uint32_t kEntries = 80000;
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
  NameStore s("/mnt/d/", kEntries);
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  for (std::uint32_t i = 0; i < kEntries; ++i) {
    std::string name;
    for (int k = 0; k < 4; ++k) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      name += kLetters[(seed >> 58) & 63];
    }
    append_entry(s, {.name = name, .mtime = 1'700'000'000, .ctime = 1'700'000'000, .parent = NO_ENTRY});
  }
  build_tree_links(s);
  if (!write_name_store(s, scratch, "")) return {};
  std::ifstream in(scratch, std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  // The footer frame sits before its own 8-byte size at the end.
  std::uint64_t packed = 0;
  std::memcpy(&packed, file.data() + file.size() - 8, 8);
  const std::size_t footer_at = file.size() - 8 - packed;
  std::string footer(ZSTD_getFrameContentSize(file.data() + footer_at, packed), '\0');
  footer.resize(ZSTD_decompress(footer.data(), footer.size(), file.data() + footer_at, packed));
  // Root, journal, count and group size come before the table of (packed, plain) pairs; the
  // names frame is the seventh frame of the first group, after the magic and six frames.
  std::uint64_t root_len = 0, journal_len = 0;
  std::memcpy(&root_len, footer.data(), 8);
  std::memcpy(&journal_len, footer.data() + 8 + root_len, 8);
  const std::size_t table = 8 + root_len + 8 + journal_len + 8 + 4;
  std::memcpy(footer.data() + table + 6 * 16 + 8, &claimed, 8);
  std::string frames = file.substr(0, footer_at);
  if (names_frame != nullptr) {
    std::uint64_t names_at = kNamesMagic.size(), names_packed = 0;
    for (int k = 0; k < 6; ++k) {
      std::uint64_t p = 0;
      std::memcpy(&p, footer.data() + table + k * 16, 8);
      names_at += p;
    }
    std::memcpy(&names_packed, footer.data() + table + 6 * 16, 8);
    frames.replace(names_at, names_packed, *names_frame);
    const std::uint64_t replaced = names_frame->size();
    std::memcpy(footer.data() + table + 6 * 16, &replaced, 8);
  }

  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  std::string repacked(ZSTD_compressBound(footer.size()), '\0');
  repacked.resize(ZSTD_compress2(c, repacked.data(), repacked.size(), footer.data(), footer.size()));
  ZSTD_freeCCtx(c);
  const std::uint64_t repacked_size = repacked.size();
  std::string out = frames + repacked;
  out.append(reinterpret_cast<const char*>(&repacked_size), 8);
  return out;
}

}  // namespace sorvik::names::testing
