// Edits that keep the loaded name stores and the content database in step with the files:
// tombstoning a subtree, renaming or moving a path, applying a batch of new or changed files
// (to the folder's store when it has one, else to the documents tables), and listing a
// folder's paths.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "db/documents.h"

namespace sorvik::db { class Db; }

namespace sorvik::names {

using db::DocEntry;

// Tombstones the path and its subtree in the store that covers it (marked dirty); the count
// of listed entries removed, 0 when no store covers the path.
std::uint64_t remove_path_from_names(std::string_view path);

// Moves or renames a path in the store that covers it, then moves the paths of the documents
// rows strictly under it. Returns the number of rows changed.
Result<std::uint64_t> rename_in_index(db::Db& db, std::string_view old_path, std::string_view new_path);

// Applies a batch to the folder's loaded store, or writes it to documents and doc_fts in one
// transaction (retried twice, after 200 and 400 ms, while the database is busy).
Result<std::uint64_t> upsert_documents(db::Db& db, std::int64_t folder_id, std::span<const DocEntry> entries);

// Full paths of the folder's listed, live entries from its store, else its documents rows.
Result<std::vector<std::string>> list_folder_paths(db::Db& db, std::int64_t folder_id);

}  // namespace sorvik::names
