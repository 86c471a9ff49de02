// Name matching: the entry test that decides, for one entry of a store, whether it answers a
// compiled search request; the non-text filters; the byte wildcard matcher; and the
// bit-parallel automaton that matches wildcard patterns and path terms against full paths,
// with the per-folder state cache through which it runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "names/store.h"
#include "query/name_filter.h"
#include "query/requests.h"
#include "search/types.h"

namespace sorvik::search {

using u128 = unsigned __int128;

inline constexpr std::size_t kMaxAutomatonElements = 128;

// One element of a wildcard pattern: a character, '?' (ANY) or '%' (STAR).
struct PatternElement {
  enum class Kind : std::uint8_t { Char, Any, Star };
  Kind kind = Kind::Char;
  char32_t ch = 0;
};

struct TermAutomaton {
  u128 initial = 0;
  u128 star_mask = 0;
  u128 any_mask = 0;
  u128 accept = 0;
  u128 ascii[128] = {};
  std::vector<std::pair<char32_t, u128>> others;

  u128 mask_of(char32_t c) const {
    if (c < 128) return ascii[c];
    for (const auto& [ch, m] : others) {
      if (ch == c) return m;
    }
    return any_mask;
  }
  u128 step(u128 s, u128 m) const {
    const u128 moved = s & m;
    const u128 t = moved | (star_mask & (s | (moved << 1)));
    return (t << 1) | (star_mask & s);
  }
  bool accepts(u128 s) const { return (s & accept) != 0; }
};

// None when the pattern has 128 elements or more after runs of stars are collapsed.
std::optional<TermAutomaton> build_automaton(std::vector<PatternElement> elements);
// Runs the text (folded on the way; ASCII lowered byte by byte) from a state.
u128 run_automaton(const TermAutomaton& a, u128 state, std::string_view text);

// Per-folder automaton states of one store for one request.
struct DirMatchCache {
  std::vector<std::string> words;           // patterns of the filter's full-path terms
  std::vector<TermAutomaton> automata;      // path terms first, then one per word
  std::vector<std::uint32_t> dir_slot;      // per entry: the folder's slot, NO_ENTRY for files
  std::vector<u128> states;                 // slot * automata.size() + automaton
  std::vector<u128> root_states;            // per automaton, after the root text
  std::uint32_t chained_slots = 0;          // slots below derive from their parent's state
};

bool cached_term_match(const DirMatchCache& cache, const NameStore& store, std::uint32_t i, std::size_t a);

// Byte wildcard match of the whole text: '%' any run, '?' one UTF-8 character, other pattern
// bytes equal to the text byte with ASCII letters lowered.
bool wildcard_match(std::string_view pattern, std::string_view text);

// The per-entry evaluation context: texts computed at most once per entry.
struct TermContext {
  const NameStore& store;
  std::uint32_t entry;
  const DirMatchCache* cache;
  std::string_view folded_name;
  std::optional<std::string> folded_path;
  std::optional<std::string> folded_full;

  const std::string& full_path_folded();
  const std::string& full_name_folded();
};

bool entry_passes_filters(const NameStore& store, const query::SearchQuery& q, std::uint32_t i);
bool term_text_matches(const query::CompiledTerm& term, std::string_view haystack);
bool term_matches(TermContext& ctx, const query::CompiledTerm& term);
bool query_matches_entry(const NameStore& store, const query::NameFilter& filter, const DirMatchCache* cache,
                         std::uint32_t i);
bool terms_match_entry(const NameStore& store, const std::vector<std::string>& path_terms,
                       const DirMatchCache* cache, std::uint32_t i);
// The four steps: listed and live, the non-text filters, the query, the path terms.
bool entry_matches(const NameStore& store, const query::SearchQuery& q, const query::NameFilter& filter,
                   const std::vector<std::string>& path_terms, const DirMatchCache* cache, std::uint32_t i);

}  // namespace sorvik::search
