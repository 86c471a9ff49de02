// The NAS folder cache file: a listing of a network folder's files with their extracted text
// that software on the NAS leaves in the folder's root (".sorvik-index.json.gz", else
// ".sorvik-index.json"). It is read as a stream in strict JSON, with bounds on its size, its
// entry count and its texts since anyone who can write to the share can change it; used only
// when it is fresh and of version 1, and only for network folders; its paths are moved from
// the NAS's root onto the local folder. Also the event "folder-cache-status".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "indexer/doc_entry.h"

namespace sorvik::indexer {

inline constexpr std::string_view CACHE_FILE_GZ = ".sorvik-index.json.gz";
inline constexpr std::string_view CACHE_FILE_JSON = ".sorvik-index.json";

// Bounds of a cache file (the format sets none). A file past one of them is rejected.
inline constexpr std::uint64_t MAX_CACHE_BYTES = 512ull << 20;  // decompressed JSON text
inline constexpr std::uint64_t MAX_CACHE_ENTRIES = 2'000'000;
inline constexpr std::size_t MAX_CACHE_TEXT_BYTES = 32u << 20;  // one entry's "t"
inline constexpr std::size_t MAX_CACHE_PATH_BYTES = 4096;       // "root" and one entry's "p"

// The bounds one read applies (tests choose small ones).
struct CacheBounds {
  std::uint64_t bytes = MAX_CACHE_BYTES;
  std::uint64_t entries = MAX_CACHE_ENTRIES;
  std::size_t text = MAX_CACHE_TEXT_BYTES;
  std::size_t path = MAX_CACHE_PATH_BYTES;
};

// A file older than this (one day and one second) is stale.
inline constexpr std::chrono::seconds CACHE_MAX_AGE{86'401};

// One element of "files", as written.
struct CacheEntry {
  std::string p;
  std::uint64_t s = 0;
  double m = 0;
  double c = 0;
  std::string t;
};

// The top-level record, as written.
struct CacheFile {
  std::uint32_t version = 0;
  std::uint64_t generated_at = 0;
  std::string root;
  std::optional<std::uint64_t> walk_errors;
  std::vector<CacheEntry> files;
};

// What a usable cache file gives the indexing job.
struct FolderCacheListing {
  std::vector<WalkEntry> entries;
  std::uint64_t generated_at = 0;
  std::optional<std::uint64_t> walk_errors;
};

// Why a file yields no record (none when it was read).
enum class CacheReject { None, Format, TooLarge, TooManyEntries, TextTooLong, PathTooLong, ByteOrderMark, Read };

struct CacheRead {
  std::optional<CacheFile> file;
  CacheReject reject = CacheReject::None;
};

// Reads one CacheFile from the file at `file` (a regular file, not reached through a link),
// through a gzip decoder when `gzip` (only its first member is read; a bad trailer rejects
// it): strict JSON (no byte-order mark, nothing but white space after the value), both
// record forms, the bounds. Never throws.
CacheRead read_cache_file(const std::string& file, bool gzip, const CacheBounds& bounds = {});

// The candidate's last write lies at most CACHE_MAX_AGE in the past at `now` (exclusive),
// and not in the future. A stale file writes "cache too old ({}h): {}" to standard error.
bool cache_is_fresh(const std::string& file, std::chrono::system_clock::time_point now);

// Moves the NAS's paths onto the local folder and drops the entries that cannot be trusted:
// too large, empty or too long paths, ".." components, the folder itself, anything outside it.
std::vector<WalkEntry> rebase_cache_entries(std::vector<CacheEntry> entries, std::string_view root,
                                            const std::string& folder);

// The folder's listing from its first usable candidate, or none (the job then walks). Only for
// network folders: a local folder's cache file is never read.
std::optional<FolderCacheListing> load_folder_cache(const std::string& folder,
                                                    std::chrono::system_clock::time_point now =
                                                        std::chrono::system_clock::now());

// At start-up: "hit" when either candidate exists (any kind of object), else "miss".
bool cache_file_present(const std::string& folder);

// "folder-cache-status" {file_count, folder_id, generated_at, status}; a failed emit is ignored.
void emit_folder_cache_status(ShellServices* shell, std::int64_t folder_id, bool hit, std::uint64_t file_count,
                              std::uint64_t generated_at);

}  // namespace sorvik::indexer
