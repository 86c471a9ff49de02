// Statements on indexed documents, their full-text rows and the open counts (run_history).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "db/sqlite.h"

namespace sorvik::db {

class Db;

// One file or folder of an indexing batch.
struct DocEntry {
  std::string path;
  std::string ext;
  std::string title;
  std::string content;
  std::int64_t mtime = 0;
  std::int64_t ctime = 0;
  std::int64_t size = 0;
  bool has_content = false;
  bool is_dir = false;
};

// path -> (mtime, size) of every document of a folder.
using DocStamps = std::unordered_map<std::string, std::pair<std::int64_t, std::int64_t>>;
Result<DocStamps> folder_document_stamps(Db& db, std::int64_t folder_id);

// Whether the folder has at least one documents row; false on any error.
bool folder_has_documents(Db& db, std::int64_t folder_id);

// Whether the path (its database form) is indexed: a live entry of a loaded name index, or a
// documents row. False on any error.
bool is_indexed_path(Db& db, std::string_view path);

// Deletes the documents (and their full-text rows) of these exact paths in one transaction,
// after taking them out of a covering name store. Returns name entries + rows removed.
Result<std::uint64_t> delete_document_by_path(Db& db, std::span<const std::string> paths);

// Deletes every document strictly under a folder path (the folder's own row stays) in one
// transaction; the name store loses the path itself and its subtree.
Result<std::uint64_t> delete_path_prefix(Db& db, std::string_view path);

// Moves the open counts of a path and everything under it to a new path; counts of rows that
// meet an existing row are summed, the later last-run time kept. Returns the rows written.
Result<std::uint64_t> move_run_history(Db& db, std::string_view old_path, std::string_view new_path);

// Writes a batch into documents and doc_fts in one transaction on the writer (content
// n-grams computed in parallel before the writer is taken). Returns the entries written.
Result<std::uint64_t> write_document_batch(Db& db, std::int64_t folder_id,
                                           std::span<const DocEntry> entries);

// Collects column 0 of every row as text; the first stepping error is the result.
Result<std::vector<std::string>> next_text_column(Statement& stmt);

// The open-count query a search prepares on a reader, and its row reader: (path, count) per
// row; unreadable rows skipped; stops quietly at the first stepping error.
inline constexpr std::string_view RUN_COUNTS_SQL = "SELECT path, count FROM run_history WHERE count > 0";
std::vector<std::pair<std::string, std::int64_t>> load_run_counts(Statement& stmt);

}  // namespace sorvik::db
