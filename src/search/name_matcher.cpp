// The entry test of the name search and count, and the matchers behind it.
#include "search/name_matcher.h"

#include "text/text.h"

namespace sorvik::search {
namespace {

using query::CompiledTerm;
using query::NameFilter;
using search::TermKind;

using text::ascii_iequals;
using text::ascii_lower;

// The length comes from the lead byte and is cut at the end of the text: 0xE2 with two bytes left
// gives 2, not 3. A stray continuation byte counts as one. The position must lie inside the text.
std::size_t char_len(std::string_view text, std::size_t at) {
  const auto b = static_cast<unsigned char>(text[at]);
  const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b < 0xC0 ? 1 : 2;
  return std::min(len, text.size() - at);
}

bool rest_all_stars(std::string_view pattern, std::size_t p) {
  for (; p < pattern.size(); ++p) {
    if (pattern[p] != '%') return false;
  }
  return true;
}

// The same matcher over code points: one element is one code point.
bool wildcard_match_cp(std::u32string_view pattern, std::u32string_view text) {
  std::size_t p = 0, t = 0, r = 0;
  std::size_t s = std::u32string_view::npos;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == U'?') {
      ++t, ++p;
    } else if (p < pattern.size() && pattern[p] == U'%') {
      s = p, r = t, ++p;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++t, ++p;
    } else {
      if (s == std::u32string_view::npos) return false;
      // On a mismatch the last star takes one more code point and the pattern resumes behind it.
      // Earlier stars need no retry, since moving them further could not open a match that the
      // last star cannot reach.
      t = ++r;
      p = s + 1;
    }
  }
  for (; p < pattern.size(); ++p) {
    if (pattern[p] != U'%') return false;
  }
  return true;
}

bool ext_in(std::string_view ext, const std::vector<std::string>& list) {
  for (const auto& e : list) {
    if (ascii_iequals(ext, e)) return true;
  }
  return false;
}

// Only ASCII letters of the path are lowered, so the pattern must arrive with its ASCII letters
// lowered; an upper-case one would match nothing.
bool path_pattern_matches(const NameStore& s, const std::u32string& pattern, std::uint32_t i) {
  const std::string path = full_path(s, i);
  std::u32string cps;
  cps.reserve(path.size());
  for (std::size_t k = 0; k < path.size();) {
    char32_t c = text::next_code_point(path, k);
    if (c >= 'A' && c <= 'Z') c += 32;
    cps += c;
  }
  return wildcard_match_cp(pattern, cps);
}

}  // namespace

std::optional<TermAutomaton> build_automaton(std::vector<PatternElement> elements) {
  std::vector<PatternElement> el;
  el.reserve(elements.size());
  for (const auto& e : elements) {
    // After a matched element, step passes over one following star only, so two stars in a row
    // would lose a state. They are merged before the size limit is checked.
    if (e.kind == PatternElement::Kind::Star && !el.empty() && el.back().kind == PatternElement::Kind::Star) continue;
    el.push_back(e);
  }
  // Element k uses bit k and accept takes the bit after the last, so 127 elements fill the 128
  // bits. A plain path term gets two stars added and therefore fits up to 125 characters.
  if (el.size() >= kMaxAutomatonElements) return std::nullopt;
  TermAutomaton a;
  // Bit k of a state means that elements 0 to k - 1 are matched. For "a%b" star_mask is 2 and
  // accept is 8; over the text "axb" the state goes 1, 6, 6, 14, and 14 contains 8, so it is
  // accepted.
  for (std::size_t k = 0; k < el.size(); ++k) {
    const u128 bit = u128{1} << k;
    switch (el[k].kind) {
      case PatternElement::Kind::Star: a.star_mask |= bit; break;
      case PatternElement::Kind::Any: a.any_mask |= bit; break;
      case PatternElement::Kind::Char: {
        const char32_t c = el[k].ch;
        if (c < 128) {
          a.ascii[c] |= bit;
          break;
        }
        auto it = std::find_if(a.others.begin(), a.others.end(), [c](const auto& o) { return o.first == c; });
        if (it == a.others.end()) it = a.others.insert(a.others.end(), {c, 0});
        it->second |= bit;
        break;
      }
    }
  }
  // This waits until the loop is done because any_mask is complete only then. Afterwards a single
  // mask lookup covers the '?' positions too.
  for (auto& m : a.ascii) m |= a.any_mask;
  for (auto& o : a.others) o.second |= a.any_mask;
  a.accept = u128{1} << el.size();
  a.initial = 1;
  if (!el.empty() && el[0].kind == PatternElement::Kind::Star) a.initial |= 2;
  return a;
}

// The state carries all that the text so far has settled, so a path can be run in pieces, each
// starting from the state the last one left. The folder cache rests on this.
u128 run_automaton(const TermAutomaton& a, u128 state, std::string_view text) {
  if (text::is_ascii(text)) {
    for (char c : text) state = a.step(state, a.ascii[static_cast<unsigned char>(ascii_lower(c))]);
    return state;
  }
  const std::string folded = text::fold_text(text);
  for (std::size_t k = 0; k < folded.size();) {
    state = a.step(state, a.mask_of(text::next_code_point(folded, k)));
  }
  return state;
}

bool cached_term_match(const DirMatchCache& c, const NameStore& s, std::uint32_t i, std::size_t a) {
  const std::size_t count = c.automata.size();
  const TermAutomaton& au = c.automata[a];
  u128 state;
  if (const std::uint32_t slot = c.dir_slot[i]; slot != names::NO_ENTRY) {
    state = c.states[static_cast<std::size_t>(slot) * count + a];
  } else if (const std::uint32_t p = s.parent[i]; p == names::NO_ENTRY) {
    state = run_automaton(au, c.root_states[a], entry_name(s, i));
  } else if (const std::uint32_t q = c.dir_slot[p]; q != names::NO_ENTRY && q < c.chained_slots) {
    state = au.step(c.states[static_cast<std::size_t>(q) * count + a], au.ascii[static_cast<unsigned char>('/')]);
    state = run_automaton(au, state, entry_name(s, i));
  } else {
    // The parent is not a folder, or its slot lies in the last bucket, whose states came from full
    // paths. The entry then runs its own full path from the initial state.
    state = run_automaton(au, au.initial, full_path(s, i));
  }
  return au.accepts(state);
}

bool wildcard_match(std::string_view pattern, std::string_view text) {
  if (text.empty()) return rest_all_stars(pattern, 0);
  std::size_t p = 0, t = 0, r = 0;
  std::size_t s = std::string_view::npos;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '?') {
      t += char_len(text, t);
      ++p;
    } else if (p < pattern.size() && pattern[p] == '%') {
      s = p, r = t, ++p;
    } else if (p < pattern.size() && pattern[p] == ascii_lower(text[t])) {
      ++t, ++p;
    } else {
      if (s == std::string_view::npos) return false;
      // The star grows by a whole character, so a '?' never starts inside one. For "%b" on a
      // two-byte letter followed by b, r goes from 0 to 2 and the b then matches.
      r += char_len(text, r);
      t = r;
      p = s + 1;
    }
  }
  return rest_all_stars(pattern, p);
}

const std::string& TermContext::full_path_folded() {
  if (!folded_path) folded_path = text::fold_text(full_path(store, entry));
  return *folded_path;
}

const std::string& TermContext::full_name_folded() {
  if (!folded_full) folded_full = folded_full_name(store, entry);
  return *folded_full;
}

bool entry_passes_filters(const NameStore& s, const query::SearchQuery& q, std::uint32_t i) {
  if (!q.ext_filter.empty() && !ext_in(entry_ext(s, i), q.ext_filter)) return false;
  const auto mtime = static_cast<std::int64_t>(s.mtime[i]);
  // The time range is half open: after 100 and before 200 lets 100 to 199 pass. A lower bound of
  // zero or less sets no limit, but an upper bound of zero does.
  if (q.mtime_after && *q.mtime_after > 0 && mtime < *q.mtime_after) return false;
  if (q.mtime_before && mtime >= *q.mtime_before) return false;
  if (q.only_dirs && s.is_dir(i) != *q.only_dirs) return false;
  if (!q.size_min && !q.size_max) return true;
  // A size bound on either side shuts out folders. For files both bounds are inclusive.
  if (s.is_dir(i)) return false;
  const auto size = static_cast<std::int64_t>(s.size[i]);
  if (q.size_min && size < *q.size_min) return false;
  if (q.size_max && size > *q.size_max) return false;
  return true;
}

bool term_text_matches(const CompiledTerm& term, std::string_view hay) {
  switch (term.kind) {
    case TermKind::Substring: return term.needle.found_in(hay);
    case TermKind::Phrase:
      // A cheap rejection before word_text builds its string. It relies on that string being at
      // most two bytes longer than hay: a needle of 10 bytes rejects a hay of 7 and lets one of 8
      // through.
      if (hay.size() + 2 < term.needle.needle().size()) return false;
      return term.needle.found_in(query::word_text(hay));
    case TermKind::Wildcard: return wildcard_match(term.pattern, hay);
    case TermKind::Extensions: return false;
  }
  return false;
}

bool term_matches(TermContext& ctx, const CompiledTerm& term) {
  if (term.kind == TermKind::Extensions) return ext_in(entry_ext(ctx.store, ctx.entry), term.extensions);
  if (term.on_full_path) {
    if (ctx.cache) {
      const auto& words = ctx.cache->words;
      for (std::size_t j = 0; j < words.size(); ++j) {
        if (words[j] != term.pattern) continue;
        // The words own the last automata: with 2 path terms and 3 words, the word at j = 1 has
        // automaton 5 - 3 + 1 = 3.
        return cached_term_match(*ctx.cache, ctx.store, ctx.entry, ctx.cache->automata.size() - words.size() + j);
      }
    }
    const std::string& hay = ctx.full_path_folded();
    if (term.prefilter && !term.prefilter->found_in(hay)) return false;
    return term_text_matches(term, hay);
  }
  if (!term.name_folded_at_match) return term_text_matches(term, ctx.folded_name);
  if (term.prefilter && !term.prefilter->found_in(ctx.folded_name)) return false;
  if (term.kind == TermKind::Wildcard) {
    const std::string_view name = entry_name(ctx.store, ctx.entry);
    // wildcard_match lowers ASCII letters itself, so the folded full name is built only for names
    // with other characters.
    if (text::is_ascii(name)) return wildcard_match(term.pattern, name);
  }
  return term_text_matches(term, ctx.full_name_folded());
}

bool query_matches_entry(const NameStore& s, const NameFilter& f, const DirMatchCache* cache, std::uint32_t i) {
  switch (f.kind) {
    case NameFilter::Kind::All: return true;
    case NameFilter::Kind::NoMatch: return false;
    case NameFilter::Kind::PathPattern: return path_pattern_matches(s, f.path_pattern, i);
    case NameFilter::Kind::Terms: break;
  }
  TermContext ctx{s, i, cache, s.folded_name(i), std::nullopt, std::nullopt};
  for (const auto& group : f.groups) {
    bool all = true;
    for (const auto& term : group) {
      if (!term_matches(ctx, term)) {
        all = false;
        break;
      }
    }
    if (!all) continue;
    // Negated terms apply to the whole query, so the first group that holds settles the answer and
    // later groups need no try. A filter without groups matches nothing here, even when it has
    // negated terms.
    for (const auto& term : f.negated) {
      if (term_matches(ctx, term)) return false;
    }
    return true;
  }
  return false;
}

bool terms_match_entry(const NameStore& s, const std::vector<std::string>& path_terms, const DirMatchCache* cache,
                       std::uint32_t i) {
  if (path_terms.empty()) return true;
  if (cache) {
    for (std::size_t a = 0; a < path_terms.size(); ++a) {
      if (!cached_term_match(*cache, s, i, a)) return false;
    }
    return true;
  }
  // Without a cache each term is a plain substring search in the folded path, so the terms must
  // arrive folded as well.
  const std::string path = text::fold_text(full_path(s, i));
  for (const auto& t : path_terms) {
    if (path.find(t) == std::string::npos) return false;
  }
  return true;
}

bool entry_matches(const NameStore& s, const query::SearchQuery& q, const NameFilter& f,
                   const std::vector<std::string>& path_terms, const DirMatchCache* cache, std::uint32_t i) {
  // The order keeps the cost down: the steps that may need the full path come last, and && stops
  // at the first one that fails.
  return s.is_live(i) && entry_passes_filters(s, q, i) && query_matches_entry(s, f, cache, i) &&
         terms_match_entry(s, path_terms, cache, i);
}

}  // namespace sorvik::search
