// The full-text side of the query language: one word or phrase of the search box turned into
// an FTS5 expression over doc_fts (prefix query, n-gram alternative, file-name stem), and a
// whole query turned into one MATCH text. Every piece of user text sits inside an FTS5 string
// with its double quotes doubled, so no query can add FTS5 operators or column filters.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include "search/types.h"

namespace sorvik::search {

// x in double quotes, inner double quotes doubled.
std::string fts_quote(std::string_view x);
// fts_quote(x) followed by "*" (a prefix query).
std::string fts_quote_prefix(std::string_view x);

// The overlapping two-code-point windows of a text, joined by single spaces.
std::string bigrams(std::string_view s);

// The expression of one word; body restricts it to the content columns.
std::string fts_term(std::string_view word, bool body);
// The part of a file-name-like word before its extension ("report" of "report.pdf"), or none.
std::optional<std::string> name_stem(std::string_view word);
// fts_term widened by a title prefix match of the word's stem (outside body mode).
std::string fts_term_with_stem(std::string_view word, bool body);
// The expression of one phrase: never a prefix query, no n-gram alternative.
std::string fts_phrase_term(std::string_view phrase, bool body);
// The MATCH text of a whole query (NFC first); empty when the query has no positive term.
std::string fts_match_query(std::string_view query, bool body);

}  // namespace sorvik::search
