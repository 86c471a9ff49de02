// The columnar in-memory name index of one folder: every file and folder under a drive root
// as numbered entries whose properties live in per-column arrays, names stored once in one
// byte array, the tree held in 32-bit links. Entry numbers are given in append order.
#pragma once

#include "names/overflow_column.h"
#include "core/scan_types.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvik::names {

inline constexpr std::uint32_t NO_ENTRY = 0xFFFFFFFFu;

inline constexpr std::uint8_t ENTRY_DIR = 1;
inline constexpr std::uint8_t ENTRY_LISTED = 2;
inline constexpr std::uint8_t ENTRY_REMOVED = 4;
inline constexpr std::uint8_t ENTRY_FOLD_SAME = 8;
// In memory only: the folded name is the folded source with nothing but ASCII letters lowered
// (set with ENTRY_FOLD_SAME too), so a search of the stored name bytes that lowers ASCII
// letters finds exactly what a search of the folded name finds.
inline constexpr std::uint8_t ENTRY_FOLD_LOWER = 16;

// The longest name a store holds, and so the longest a store file may list; checked by the file
// readers before any room is made for names. No file system a drive is read from names a file
// with more bytes: the kernel's own allow 255 bytes, and NTFS and exFAT (through the kernel or
// FUSE, or read from the master file table) 255 UTF-16 units, at most 765 bytes of UTF-8. A
// longer name (none of those) is left out of a scan.
inline constexpr std::size_t kMaxNameBytes = 1024;
// The longest folded name kept (its length column holds 16 bits): folding never makes a name of
// kMaxNameBytes that long, so no folded name is ever cut.
inline constexpr std::size_t kMaxFoldedBytes = 65535;
// Ancestor chains longer than this are treated as broken (a parent cycle or absurd depth).
inline constexpr std::size_t kMaxDepth = 4096;

struct NewNameEntry {
  std::string_view name;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  std::int64_t ctime = 0;  // 0: the same as mtime
  std::uint32_t parent = NO_ENTRY;
  bool is_dir = false;
  bool listed = true;
};

struct EntryMeta {
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  std::int64_t ctime = 0;
  bool is_dir = false;
};

// One entry of a scan listing (the one definition lives with the scan values).
using ScanEntry = volumes::ScanEntry;

class NameStore {
 public:
  NameStore() = default;
  // NameStore::new: an empty store for the root (copied unchanged) with room for `capacity`
  // entries in the columns that append_entry fills.
  NameStore(std::string root_path, std::size_t capacity);

  void reserve(std::size_t additional);
  // Gives back the slack of every column and byte array (after a bulk build).
  void shrink_to_fit();

  std::uint32_t count() const { return static_cast<std::uint32_t>(parent.size()); }
  bool linked() const { return first_child.size() == parent.size() + 1; }

  // Raw name bytes and the stored folded name (the folded stem of a file).
  std::string_view raw_name(std::uint32_t i) const {
    return std::string_view(names).substr(name_off[i], name_len[i]);
  }
  std::string_view folded_name(std::uint32_t i) const {
    const ByteText& bytes = (flags[i] & ENTRY_FOLD_SAME) ? names : folded;
    return std::string_view(bytes).substr(fold_off[i], fold_len[i]);
  }
  bool is_dir(std::uint32_t i) const { return flags[i] & ENTRY_DIR; }
  // Listed and not removed: an indexed file or folder.
  bool is_live(std::uint32_t i) const { return (flags[i] & (ENTRY_LISTED | ENTRY_REMOVED)) == ENTRY_LISTED; }
  // Bytes held by the store's columns and byte arrays (capacity, not size).
  std::size_t memory_bytes() const;

  // Columns and texts of 2 MiB and more sit on huge pages (names/big_alloc.h).
  std::string root;
  Column<std::uint32_t> parent;
  Column<std::uint32_t> name_off;
  OverflowColumn<std::uint8_t, std::uint16_t> name_len;
  Column<std::uint32_t> fold_off;
  OverflowColumn<std::uint8_t, std::uint16_t> fold_len;
  Column<std::uint8_t> flags;
  OverflowColumn<std::uint32_t, std::uint64_t> size;
  Column<std::uint32_t> mtime;
  Column<std::uint32_t> ctime;
  Column<std::uint32_t> path_order;
  Column<std::uint32_t> first_child;
  Column<std::uint32_t> next_sibling;
  ByteText names;
  ByteText folded;
};

// Maps the pages of a large untouched buffer ahead of use, in parallel on the work-stealing
// pool (page faults taken one by one on a single thread dominate the filling of big columns).
void prefault(const void* data, std::size_t bytes);

// Length of the longest valid UTF-8 prefix of s.
std::size_t valid_utf8_prefix(std::string_view s);

// Unix seconds clamped into the u32 range.
std::uint32_t clamp_time(std::int64_t t);
// The cut of a name to at most `max` bytes, at a character boundary.
std::string_view cut_at_boundary(std::string_view s, std::size_t max);
// Byte length of the text that is folded for an entry: the stem of a file, a folder's name.
std::size_t fold_source_len(std::string_view name, bool is_dir);

// How the folded text of a source relates to it.
enum class FoldKind : std::uint8_t {
  Same,   // equal byte for byte (nothing written to `out`)
  Lower,  // the source with ASCII letters lowered (written to `out`)
  Other,  // anything else (written to `out`, cut to 65,535 bytes)
};
FoldKind fold_name_source(std::string_view source, std::string& out);
// The fold bits of the flags for a fold kind.
inline std::uint8_t fold_flag_bits(FoldKind k) {
  return k == FoldKind::Same ? (ENTRY_FOLD_SAME | ENTRY_FOLD_LOWER) : k == FoldKind::Lower ? ENTRY_FOLD_LOWER : 0;
}
inline constexpr std::uint8_t kFoldBits = ENTRY_FOLD_SAME | ENTRY_FOLD_LOWER;

// Appends one entry (before the links are built) and returns its number. Folds it as it goes.
std::uint32_t append_entry(NameStore& store, const NewNameEntry& e);
// Adds an entry to a finished store under `parent` and puts it at the head of that list.
// `include_all` is the exclusion rules' switch that lists names beginning with a dot.
std::uint32_t insert_entry(NameStore& store, std::uint32_t parent, std::string_view name,
                           const EntryMeta& meta, bool include_all);
// Gives entry i a new name (appended to the byte array) and folds it again.
void set_entry_name(NameStore& store, std::uint32_t i, std::string_view name);
// Recomputes the folded name of entry i from its current name and folder bit.
void refold_entry(NameStore& store, std::uint32_t i);

// The name as text: the longest valid UTF-8 prefix of the stored bytes.
std::string_view entry_name(const NameStore& store, std::uint32_t i);
// The root followed by the names from the top level down, joined with "/".
std::string full_path(const NameStore& store, std::uint32_t i);
// The extension: empty for a folder, for a name without "." and when the last "." is first.
std::string_view entry_ext(const NameStore& store, std::uint32_t i);
// The whole name folded with fold_text.
std::string folded_full_name(const NameStore& store, std::uint32_t i);

// The path begins with the root, byte for byte (names are exact on Linux), and the root ends on
// a character boundary of it.
bool path_begins_with_root(std::string_view root, std::string_view path);

// The entry of a path under the store's root, or none (the root itself gives none). Each
// component matches a name byte for byte, or else the same text composed otherwise (NFC); the
// letter case always counts, so of two names that differ only in case each finds itself only.
std::optional<std::uint32_t> find_path(const NameStore& store, std::string_view path,
                                       bool include_removed);
// Tombstones the entry of a path and everything under it; returns how many newly removed
// entries were listed.
std::uint64_t mark_subtree_removed(NameStore& store, std::string_view path);
// The same for an entry given by its number.
std::uint64_t mark_entry_removed(NameStore& store, std::uint32_t entry);

// Iterates entries [first, end) that are not removed and are listed or have a dot name.
class EntryIter {
 public:
  EntryIter(const NameStore& store, std::uint32_t first, std::uint32_t end);
  std::optional<ScanEntry> next();

 private:
  const NameStore* store_;
  std::uint32_t at_;
  std::uint32_t end_;
};
EntryIter entry_iter(const NameStore& store);
EntryIter entry_iter(const NameStore& store, std::uint32_t first, std::uint32_t end);

// A path split under a root: the parent part (none directly under the root) and the name.
struct SplitPath {
  std::optional<std::string> parent;
  std::string name;
};
std::optional<SplitPath> split_under_root(std::string_view root, std::string_view path);

// The folder entry of a path (NO_ENTRY for the root itself, or no path), creating every
// missing or tombstoned folder on the way; none when the path is not under the root.
std::optional<std::uint32_t> folder_entry_for_path(NameStore& store, std::optional<std::string_view> path,
                                                   bool include_all);

// True when `ancestor` is `entry` or one of its ancestors.
bool is_ancestor_or_self(const NameStore& store, std::uint32_t ancestor, std::uint32_t entry);

// A new store holding only the live-linked entries (not removed, no removed ancestor), with
// parents renumbered, folded names made and links and path order rebuilt.
NameStore compact_store(const NameStore& store);

}  // namespace sorvik::names
