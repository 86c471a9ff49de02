// The lexical layer of the search box language: tokens, punctuation-only tokens, "ext:"
// tokens, quoted phrases, OR groups and negated terms. Pure functions of the query text; no
// case change or normalisation happens here.
#pragma once

#include "text/utf8.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvik::query {

struct QueryTerm {
  std::string text;
  bool is_phrase = false;
  bool operator==(const QueryTerm&) const = default;
};

struct TermGroups {
  // Alternatives: an entry matches when every term of one group matches.
  std::vector<std::vector<QueryTerm>> groups;
  // Terms that must not match.
  std::vector<QueryTerm> negated;
};

// An ASCII letter or digit, or a character with the Alphabetic property or a Number category.
bool is_alnum(char32_t c);

// The tokens of a text: split at white space and control characters, empty pieces dropped.
std::vector<std::string_view> query_tokens(std::string_view text);

// True when the token holds neither "%" nor "?" nor any letter or digit.
bool is_punctuation_only(std::string_view token);

// The lower-case extensions of an "ext:" token (ASCII letters and digits only), or none.
std::optional<std::vector<std::string>> parse_ext_token(std::string_view token);

// Collects a quoted phrase that starts at `start` of `opening`; `next` is the index of the
// token after the opening one and moves past every token taken.
std::string collect_phrase(std::string_view opening, std::size_t start,
                           const std::vector<std::string_view>& tokens, std::size_t& next);

// The OR groups and negated terms of a query.
TermGroups parse_term_groups(std::string_view query);

}  // namespace sorvik::query
