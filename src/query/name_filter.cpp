// Compiling the query text of a search request into the name filter.
#include "query/name_filter.h"

#include "query/tokenizer.h"
#include "text/text.h"
#include "text/utf8.h"

namespace sorvik::query {

using text::trim_white_space;
using text::next_code_point;

using text::append_utf8;


// Compiles the text of a search request into a filter, so that folding and pattern building happen
// once per query. Empty text or percent signs alone select everything, title mode makes one
// pattern of the whole text, body mode matches nothing, and other text is split into term groups
// and negated terms. Each term becomes a phrase, an extension list, a wildcard pattern or a plain
// substring. Phrase text is reduced to words with single spaces between and around them, so "a  b"
// gives " a b " and its ends fall on word boundaries.
std::string word_text(std::string_view text) {
  std::string out(1, ' ');
  out.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const char32_t c = next_code_point(text, i);
    if (is_alnum(c)) {
      // The replacement character is written in its own encoding, because the source bytes behind
      // it may be ill-formed UTF-8.
      if (c == 0xFFFD) {
        append_utf8(out, c);
      } else {
        out.append(text.substr(at, i - at));
      }
    } else if (out.back() != ' ') {
      out += ' ';
    }
  }
  if (out.back() != ' ') out += ' ';
  return out;
}

// True for empty text too, which is how an empty query comes to select everything.
static bool only_percent(std::string_view s) {
  for (char c : s) {
    if (c != '%') return false;
  }
  return true;
}

static bool has_wildcard(std::string_view s) {
  return s.find('%') != std::string_view::npos || s.find('?') != std::string_view::npos;
}

static std::string with_stars(std::string s) {
  if (s.empty() || s.front() != '%') s.insert(s.begin(), '%');
  // The size test keeps a lone "%" from serving as both ends: "" and "%" become "%%", and "a?b"
  // becomes "%a?b%".
  if (s.size() == 1 || s.back() != '%') s += '%';
  return s;
}

// The longest run free of "%" and "?" (the last of equally long runs), when 2 bytes or more.
static std::optional<std::string> longest_literal_run(std::string_view pattern) {
  std::string_view best;
  std::size_t start = 0;
  // Goes one step past the end, so the last run is closed by the same branch as the others.
  for (std::size_t i = 0; i <= pattern.size(); ++i) {
    if (i == pattern.size() || pattern[i] == '%' || pattern[i] == '?') {
      if (i - start >= best.size() && i > start) best = pattern.substr(start, i - start);
      start = i + 1;
    }
  }
  if (best.size() < 2) return std::nullopt;
  return std::string(best);
}

static CompiledTerm compile_term(const QueryTerm& term) {
  CompiledTerm out;
  const std::string_view text = term.text;
  const bool has_dot = text.find('.') != std::string_view::npos;
  // Tested first, so percent signs or extension syntax inside a phrase are not interpreted.
  // Extensions come next, ahead of wildcards.
  if (term.is_phrase) {
    out.kind = TermKind::Phrase;
    out.needle = Searcher(word_text(text::fold_text(text)));
    out.name_folded_at_match = has_dot;
    return out;
  }
  if (auto exts = parse_ext_token(text)) {
    out.kind = TermKind::Extensions;
    out.extensions = std::move(*exts);
    return out;
  }
  if (has_wildcard(text)) {
    out.kind = TermKind::Wildcard;
    out.pattern = with_stars(text::fold_text(text));
    out.name_folded_at_match = true;
    out.on_full_path = text.find('/') != std::string_view::npos;
    if (out.on_full_path) {
      // A path that matches the pattern has to contain this run, so its absence rules a match out.
      // It stays unset when no run has 2 bytes.
      if (auto run = longest_literal_run(out.pattern)) out.prefilter = Searcher(std::move(*run));
    }
    return out;
  }
  out.kind = TermKind::Substring;
  out.needle = Searcher(text::fold_text(text));
  out.name_folded_at_match = has_dot;
  if (has_dot) {
    const std::string_view before = text.substr(0, text.find('.'));
    // "Report.v2" gives the prefilter "report". A text starting with a dot has nothing to offer
    // here, and non-ASCII text is left out because only A to Z are lowered below.
    if (!before.empty() && text::is_ascii(before)) {
      std::string lowered(before);
      for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      }
      out.prefilter = Searcher(std::move(lowered));
    }
  }
  return out;
}

std::vector<CompiledTerm> compile_term_group(const std::vector<QueryTerm>& terms) {
  std::vector<CompiledTerm> out;
  out.reserve(terms.size());
  for (const auto& t : terms) out.push_back(compile_term(t));
  return out;
}

NameFilter compile_name_filter(const SearchQuery& query) {
  NameFilter f;
  const std::string_view trimmed = trim_white_space(query.query);
  if (only_percent(trimmed)) {
    f.kind = NameFilter::Kind::All;
    return f;
  }
  if (query.mode == SearchMode::Title) {
    const std::string normal = text::nfc(trimmed);
    std::u32string pattern;
    for (std::size_t i = 0; i < normal.size();) {
      char32_t c = next_code_point(normal, i);
      // Only A to Z are lowered in title mode; the terms of the other modes go through fold_text
      // instead.
      if (c >= 'A' && c <= 'Z') c += 32;
      pattern += c;
    }
    // Empty text has already returned above, so there is a first character to look at.
    if (pattern.front() != U'%') pattern.insert(pattern.begin(), U'%');
    if (pattern.size() == 1 || pattern.back() != U'%') pattern += U'%';
    f.kind = NameFilter::Kind::PathPattern;
    f.path_pattern = std::move(pattern);
    return f;
  }
  if (query.mode == SearchMode::Body) {
    f.kind = NameFilter::Kind::NoMatch;
    return f;
  }
  const TermGroups parsed = parse_term_groups(trimmed);
  // Without a positive group nothing matches, even when negated terms were parsed.
  if (parsed.groups.empty()) {
    f.kind = NameFilter::Kind::NoMatch;
    return f;
  }
  f.kind = NameFilter::Kind::Terms;
  for (const auto& g : parsed.groups) f.groups.push_back(compile_term_group(g));
  f.negated = compile_term_group(parsed.negated);
  return f;
}

}  // namespace sorvik::query
