// The WHERE fragments of the documents side of a search: every filter of a request (content
// only, one folder, dates, sizes, extensions, file-name words, files or folders, path terms,
// folders answered by name stores) as SQL text over the documents table under the alias d,
// the choice between the full-text and the listing form, and the LIKE and instr texts.
//
// User text enters these fragments only inside single-quoted literals with single quotes
// doubled and control characters removed; numbers are formatted integers; extensions are
// ASCII letters and digits. The folder id is the parameter ?4, bound by the caller.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "query/requests.h"
#include "search/ext_condition.h"
#include "search/types.h"

namespace sorvik::search {

// The name of a documents row as SQL: the stored name, or the last path component while the
// name backfill has not reached the row.
inline constexpr std::string_view kDocName = "COALESCE(d.name, file_name(d.path))";

// The eight filter fragments joined by single spaces (empty ones kept in place). The rows of
// `left_out_folders` are left out: the folders that have a loaded name store (their files are
// answered by the name search) and those away from their place now.
// `use` picks the spelling of the extension condition (see search/ext_condition.h).
std::string documents_filter_sql(const SearchQuery& q, std::span<const std::int64_t> left_out_folders,
                                 ConditionUse use = ConditionUse::Page);

// True when documents are selected by the name-match listing instead of a full-text MATCH:
// mode title, a "%" or "?" in the query, or an "ext:" token.
bool needs_name_match(const SearchQuery& q);

// The LIKE pattern of a query text for ESCAPE '\': trimmed, NFC, "\" and "_" escaped, "?" as
// "_", "%" kept, and "%" at both ends. Meant for binding; literal callers must also quote it.
std::string like_pattern(std::string_view text);

// The text without control characters (U+0000 to U+001F, U+007F to U+009F).
std::string strip_control_chars(std::string_view text);
// Control characters removed and every single quote doubled: the body of an SQL literal.
std::string sql_literal_body(std::string_view text);

// instr(lower(COLUMN), 'TEXT') for ASCII text, instr(fold(COLUMN), 'TEXT') otherwise.
std::string instr_sql(std::string_view column, std::string_view text);

// A word holding "_" is taken literally in names: the full-text tokenizer splits it ("budget_plan"
// is the words budget and plan, which "budget-plan" also holds), so its name must contain the
// word itself. True for such a word.
bool is_literal_name_word(std::string_view word);
// The condition of such a word: the name contains it (folded), or the content matches it.
std::string literal_name_word_sql(std::string_view word);

std::string i64_to_string(std::int64_t v);

}  // namespace sorvik::search
