// Document preparation: the extension rule, the extractable extensions, the entry record of
// an indexing job (WalkEntry, built from file metadata) and the per-entry step that turns it
// into the row of the batch upsert (db::DocEntry), extracting text through run_parser.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "db/documents.h"
#include "files/file_meta.h"

namespace sorvik::indexer {

class OutsideDeathRecord;

// Files up to this size (inclusive) have their text extracted.
inline constexpr std::uint64_t MAX_EXTRACT_BYTES = 31'457'280;  // 30 MiB
// Archive formats count this many times their size in a batch's extraction weight.
inline constexpr std::uint64_t ARCHIVE_WEIGHT_FACTOR = 8;

// The entry record of an indexing job.
struct WalkEntry {
  std::filesystem::path fs_path;    // the path by which the file is opened
  std::string db_path;              // paths::db_form of fs_path: its bytes, bad UTF-8 escaped
  std::optional<std::string> text;  // text already known (a NAS folder cache); no extraction then
  std::uint64_t size = 0;           // 0 for a folder
  std::int64_t mtime = 0;           // 0 = unknown (or before 1970)
  std::int64_t ctime = 0;           // creation; mtime when unknown
  bool is_dir = false;
};

// The database form of a path: bad UTF-8 bytes as U+FFFD, Normalization Form C.
std::string db_path_of(const std::filesystem::path& path);

// WalkEntry of a walked path and its metadata (times before 1970 count as 0; a missing
// creation time is the modification time; a link to a folder is not a folder).
WalkEntry filetime_to_unix(std::filesystem::path path, const files::FileMeta& meta);

struct PrepareOptions {
  const db::DocStamps* stored = nullptr;      // the rows already stored, by path
  const std::atomic<bool>* cancel = nullptr;  // the caller's stop request
  // A document that needs more memory than the ordinary grant is left for a second call with
  // `heavy` (PreparedEntry::needs_more) instead of being run again at once.
  bool heavy_later = false;
  bool heavy = false;  // extract with the largest grant from the start
  // The folder's documents whose workers were ended from outside (outside_deaths.h): a held one
  // is not sent to a worker. None: every document gets the worker pool's own tries.
  OutsideDeathRecord* outside_deaths = nullptr;
};

// What preparing one entry came to.
struct PreparedEntry {
  std::optional<db::DocEntry> row;  // none: skipped, or left for later (needs_more)
  bool failed = false;              // the document's own failure to give its text: its row has none
  bool needs_more = false;          // left for a call with PrepareOptions::heavy
  bool no_answer = false;           // its network share does not answer: no row, the stored one kept
};

// The row of one entry, or none when it is skipped (no usable name, or a name beginning with
// '.' while allow_dot_names is false). extract says whether text may be extracted at all.
// Never fails. A file of no bytes gets what the extraction would give it without asking a worker
// (extract::outcome_of_empty_file), on every road that prepares entries. When the text could not
// be had this time for a reason that is not the file's (back-pressure, a stalled read, a worker
// ended from outside, a cancel through `cancel`), a document with a row in `stored` is skipped so
// that its old text and stamp stay; any other gets a row without text whose mtime is one second
// older, so the next run tries it again. A file on a share that does not answer gets no row at
// all (PreparedEntry::no_answer). A document held for its outside deaths (outside_deaths.h) is not
// read: a stored row stays as it is, any other gets a row without text at the file's own stamp,
// so it waits for the file to change.
// Only a failure of the document itself (PreparedEntry::failed) stores it without text.
PreparedEntry prepare_entry(const WalkEntry& entry, bool extract, bool allow_dot_names, const PrepareOptions& options);

// prepare_entry's row, a document that needs more memory run again at once.
std::optional<db::DocEntry> prepare_doc_entry(const WalkEntry& entry, bool extract, bool allow_dot_names,
                                              const db::DocStamps* stored = nullptr,
                                              const std::atomic<bool>* cancel = nullptr);

// The extraction work an entry adds to a batch: 0 when nothing will be extracted, 8 x size for
// the archive formats, size otherwise.
std::uint64_t extraction_weight(const WalkEntry& entry, bool extract);

}  // namespace sorvik::indexer
