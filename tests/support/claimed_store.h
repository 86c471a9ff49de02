// A name-store file whose table claims more than its frames hold: a real store written by the
// program, then the plain size of its first names frame in the footer's table set to a claim
// (the frame itself left as it is), as a damaged or forged file would have it. Its names are
// random enough that the frame is large, so a claim of almost 4 GiB passes every check that
// compares sizes with sizes alone. Or the claim made true: the names frame replaced by one that
// really decompresses to almost 4 GiB (run-length blocks), which the names' lengths do not back.
// Also a file whose names are longer than any file system gives a name, their lengths and
// text both there. Used by the store-file tests, the start's tests and the fuzz seeds.
#pragma once

#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

// The bytes of a store file `file` (of the grouped layout) with frames of its table changed:
// each edit names a frame by its place in the table (group g's frame k is g * 9 + k: parent,
// flags, size, mtime, ctime, name lengths, names, path order, next sibling) and gives the plain
// size the table claims for it and, optionally, new bytes for the frame itself.
struct FrameEdit {
  std::size_t frame = 0;
  std::uint64_t plain = 0;
  const std::string* bytes = nullptr;  // null: the frame stays as it is
};

inline std::string edit_frames(const std::string& file, const std::vector<FrameEdit>& edits) {
  // The footer frame sits before its own 8-byte size at the end.
  std::uint64_t packed = 0;
  std::memcpy(&packed, file.data() + file.size() - 8, 8);
  const std::size_t footer_at = file.size() - 8 - packed;
  std::string footer(ZSTD_getFrameContentSize(file.data() + footer_at, packed), '\0');
  footer.resize(ZSTD_decompress(footer.data(), footer.size(), file.data() + footer_at, packed));
  // Root, journal, count and group size come before the table of (packed, plain) pairs.
  std::uint64_t root_len = 0, journal_len = 0;
  std::memcpy(&root_len, footer.data(), 8);
  std::memcpy(&journal_len, footer.data() + 8 + root_len, 8);
  const std::size_t table = 8 + root_len + 8 + journal_len + 8 + 4;
  const std::size_t frames = (footer.size() - table) / 16;
  std::vector<std::string> pieces;
  std::uint64_t at = kNamesMagic.size();
  for (std::size_t k = 0; k < frames; ++k) {
    std::uint64_t p = 0;
    std::memcpy(&p, footer.data() + table + k * 16, 8);
    pieces.push_back(file.substr(at, p));
    at += p;
  }
  for (const FrameEdit& e : edits) {
    if (e.bytes != nullptr) pieces[e.frame] = *e.bytes;
    const std::uint64_t now_packed = pieces[e.frame].size();
    std::memcpy(footer.data() + table + e.frame * 16, &now_packed, 8);
    std::memcpy(footer.data() + table + e.frame * 16 + 8, &e.plain, 8);
  }

  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  std::string repacked(ZSTD_compressBound(footer.size()), '\0');
  repacked.resize(ZSTD_compress2(c, repacked.data(), repacked.size(), footer.data(), footer.size()));
  ZSTD_freeCCtx(c);
  const std::uint64_t repacked_size = repacked.size();
  std::string out(kNamesMagic);
  for (const auto& piece : pieces) out += piece;
  out += repacked;
  out.append(reinterpret_cast<const char*>(&repacked_size), 8);
  return out;
}

// A frame of the plain bytes (level 3, with a checksum), as the program writes its frames.
inline std::string plain_frame(const std::string& plain) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  out.resize(ZSTD_compress2(c, out.data(), out.size(), plain.data(), plain.size()));
  ZSTD_freeCCtx(c);
  return out;
}

// The bytes of a store file for `root` written by the program: `count` top-level entries with
// names from `name_of`; empty when writing failed. `scratch` is a file path it is written to.
template <class NameOf>
std::string written_store(const std::filesystem::path& scratch, const std::string& root, std::uint32_t count,
                          NameOf&& name_of) {
  NameStore s(root, count);
  for (std::uint32_t i = 0; i < count; ++i) {
    append_entry(s, {.name = name_of(i), .mtime = 1'700'000'000, .ctime = 1'700'000'000, .parent = NO_ENTRY});
  }
  build_tree_links(s);
  if (!write_name_store(s, scratch, "")) return {};
  std::ifstream in(scratch, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The bytes of such a file; empty when writing the store failed. `scratch` is a file path the
// store is written to first. With a `names_frame`, that frame takes the place of the first
// names frame in the file (its compressed size in the table follows it).
inline std::string store_claiming_names(const std::filesystem::path& scratch, std::uint64_t claimed,
                                        const std::string* names_frame = nullptr) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  const std::string file = written_store(scratch, "/mnt/d/", 80000, [&](std::uint32_t) {
    std::string name;
    for (int k = 0; k < 4; ++k) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      name += kLetters[(seed >> 58) & 63];
    }
    return name;
  });
  if (file.empty()) return {};
  return edit_frames(file, {{6, claimed, names_frame}});
}

// A store file for `root` whose `count` names (one group: at most 131,072) are each
// `name_length` bytes long, their lengths and their text both there: a run-length names frame
// of count * name_length bytes, a few hundred KB on disk for almost 4 GiB. Empty when writing
// failed.
inline std::string store_of_long_names(const std::filesystem::path& scratch, const std::string& root,
                                       std::uint32_t count, std::uint32_t name_length) {
  const std::string file = written_store(scratch, root, count, [](std::uint32_t) { return std::string("a"); });
  if (file.empty()) return {};
  std::string lengths;
  for (std::uint32_t i = 0; i < count; ++i) {
    for (std::uint32_t v = name_length; ; v >>= 7) {
      if (v < 0x80) {
        lengths += static_cast<char>(v);
        break;
      }
      lengths += static_cast<char>((v & 0x7F) | 0x80);
    }
  }
  const std::string lengths_frame = plain_frame(lengths);
  const std::uint64_t text = std::uint64_t{count} * name_length;
  const std::string names_frame = run_length_frame(text, 'a');
  return edit_frames(file, {{5, lengths.size(), &lengths_frame}, {6, text, &names_frame}});
}

}  // namespace sorvik::names::testing
