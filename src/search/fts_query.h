// The full-text side of the query language: one word or phrase of the search box turned into
// an FTS5 expression over doc_fts (prefix query, n-gram alternative, file-name stem), and a
// whole query turned into one MATCH text. Every piece of user text sits inside an FTS5 string
// with its double quotes doubled, so no query can add FTS5 operators or column filters.
#pragma once

#include <functional>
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

// Whether a name n-gram occurs in the index. A one-letter word's alternative lists the name
// n-grams that end with the letter; those that occur in no name are left out when this is
// given, since the full-text OR visits each listed n-gram on every row it yields.
using NgramPresent = std::function<bool(std::string_view ngram)>;

// The expression of one word; body restricts it to the content columns. Outside body mode a
// word of one ASCII letter or digit also matches every name whose name n-grams hold it (not
// only those that begin with it), so it finds the names that contain it, as the name stores do.
std::string fts_term(std::string_view word, bool body, const NgramPresent& present = {});

// A one-letter word that the full-text index cannot find inside names: any letter but an ASCII
// one (a Hangul syllable ends two-character pieces that do not begin with it, and other
// scripts have no name n-grams). Such a word is matched by testing the names themselves.
bool one_letter_needs_name_test(std::string_view word);
// The part of a file-name-like word before its extension ("report" of "report.pdf"), or none.
std::optional<std::string> name_stem(std::string_view word);
// fts_term widened by a title prefix match of the word's stem (outside body mode).
std::string fts_term_with_stem(std::string_view word, bool body, const NgramPresent& present = {});
// The expression of one phrase: never a prefix query, no n-gram alternative.
std::string fts_phrase_term(std::string_view phrase, bool body);
// The MATCH text of a whole query (NFC first); empty when the query has no positive term.
std::string fts_match_query(std::string_view query, bool body, const NgramPresent& present = {});

}  // namespace sorvik::search
