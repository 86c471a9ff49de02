// The schema script run at every open, and the bulk indexes made after the migrations.
#pragma once

#include <string_view>

namespace sorvik::db {

// schema.sql, compiled in.
extern const std::string_view SCHEMA_SQL;

// The options of doc_fts, as schema.sql writes them. A word of up to four characters is read
// from one prefix-index entry instead of a merge of the lists of every word it begins (a
// four-letter word in nearly every document was read ten times slower without it).
inline constexpr std::string_view DOC_FTS_OPTIONS = "tokenize = 'unicode61 remove_diacritics 2', prefix = '1 2 3 4'";
inline constexpr std::string_view DOC_FTS_PREFIX = "'1 2 3 4'";

// The trigger that deletes a document's doc_fts row with it (made by the migration step
// migrate_fts_follows_documents, after removing any row that has no document, and again by the
// full-text rebuild for the table it puts in place), and its definition.
inline constexpr std::string_view DOC_FTS_TRIGGER = "documents_delete_fts";
inline constexpr std::string_view DOC_FTS_TRIGGER_SQL =
    "CREATE TRIGGER documents_delete_fts AFTER DELETE ON documents BEGIN DELETE FROM doc_fts WHERE rowid = old.id; END";

inline constexpr std::string_view BULK_INDEX_SQL =
    "CREATE INDEX IF NOT EXISTS idx_documents_mtime ON documents(mtime);"
    "CREATE INDEX IF NOT EXISTS idx_documents_size ON documents(size);"
    "CREATE INDEX IF NOT EXISTS idx_documents_folder_mtime ON documents(folder_id, mtime);";

// Answers the counts of an extension filter (see search/ext_condition.h); made at every open,
// and kept while a large indexing job writes. Files only: a statement about folders
// (is_dir = 1) can never take it, whatever the planner's statistics say, and is_dir in its
// columns lets a count read the index alone.
inline constexpr std::string_view EXT_INDEX_SQL =
    "CREATE INDEX IF NOT EXISTS idx_doc_ext ON documents(ext COLLATE NOCASE, is_dir) WHERE is_dir = 0";

inline constexpr std::string_view NAME_INDEX_SQL =
    "CREATE INDEX IF NOT EXISTS idx_documents_name ON documents(name COLLATE NOCASE)";

}  // namespace sorvik::db
