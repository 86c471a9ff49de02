// The compiled name query: a search request's query text and mode turned once into a filter
// that the name matcher tests against every entry of a name store without parsing, folding or
// allocating for the query again.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/requests.h"
#include "query/tokenizer.h"

namespace sorvik::query {

// An exact byte-substring search prepared once for one needle; safe for concurrent reads.
class Searcher {
 public:
  Searcher() = default;
  explicit Searcher(std::string needle) : needle_(std::move(needle)) {}
  const std::string& needle() const { return needle_; }

  bool found_in(std::string_view hay) const {
    const std::size_t n = needle_.size();
    if (n == 0) return true;
    if (hay.size() < n) return false;
    const char first = needle_[0];
    const char* p = hay.data();
    const char* last = hay.data() + (hay.size() - n);
    if (n == 1) return std::memchr(p, first, hay.size()) != nullptr;
    const char second = needle_[1];
    for (; p <= last; ++p) {
      if (*p != first || p[1] != second) continue;
      if (n == 2 || std::memcmp(p + 2, needle_.data() + 2, n - 2) == 0) return true;
    }
    return false;
  }

 private:
  std::string needle_;
};

enum class TermKind { Substring, Phrase, Wildcard, Extensions };

struct CompiledTerm {
  TermKind kind = TermKind::Substring;
  // Substring and Phrase: the folded text to find.
  Searcher needle;
  // Wildcard: the folded pattern, beginning and ending with "%".
  std::string pattern;
  // Extensions: lower case, without dots.
  std::vector<std::string> extensions;
  // A literal the target must contain before the full test runs.
  std::optional<Searcher> prefilter;
  // Tested against the whole name folded at match time instead of the stored folded name.
  bool name_folded_at_match = false;
  // Tested against the folded full path.
  bool on_full_path = false;
};

struct NameFilter {
  enum class Kind { All, PathPattern, NoMatch, Terms };
  Kind kind = Kind::NoMatch;
  // PathPattern: code points, ASCII letters lowered, "%" at both ends.
  std::u32string path_pattern;
  // Terms: never empty.
  std::vector<std::vector<CompiledTerm>> groups;
  std::vector<CompiledTerm> negated;
};

// The word form of a text: one leading space, each run of characters that are not letters or
// digits turned into one space, one trailing space; letter case kept.
std::string word_text(std::string_view text);

NameFilter compile_name_filter(const SearchQuery& query);
std::vector<CompiledTerm> compile_term_group(const std::vector<QueryTerm>& terms);

}  // namespace sorvik::query
