// Query tokenizer and term groups of the search box language.
#include "query/tokenizer.h"
#include "text/text.h"
#include "text/utf8.h"

#include <unicode/uchar.h>

namespace sorvik::query {

using text::trim_white_space;
using text::next_code_point;
using text::is_white_space;


// Cuts query text into tokens and sorts them into OR groups and negated terms. parse_term_groups
// drives the work: query_tokens splits the text into views, and collect_phrase joins tokens again
// when one opens a quote, moving the shared token index past those it takes. The views point into
// the caller's text, which must outlive them, while finished terms own their strings. Because
// phrases are rebuilt from tokens, a run of white space inside quotes becomes one space.
static bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_alnum(char32_t c) {
  if (c < 0x80) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::vector<std::string_view> query_tokens(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    const char32_t c = next_code_point(text, i);
    if (is_white_space(c) || is_control(c)) {
      if (at > start) out.push_back(text.substr(start, at - start));
      // The index already stands past the separator, so a white space character of several bytes
      // is skipped whole.
      start = i;
    }
  }
  if (text.size() > start) out.push_back(text.substr(start));
  return out;
}

bool is_punctuation_only(std::string_view token) {
  for (std::size_t i = 0; i < token.size();) {
    const char32_t c = next_code_point(token, i);
    if (c == '%' || c == '?' || is_alnum(c)) return false;
  }
  return true;
}


std::optional<std::vector<std::string>> parse_ext_token(std::string_view token) {
  if (token.size() < 4) return std::nullopt;
  static constexpr std::string_view kPrefix = "ext:";
  for (std::size_t k = 0; k < 4; ++k) {
    if (text::ascii_lower(token[k]) != kPrefix[k]) return std::nullopt;
  }
  std::vector<std::string> out;
  std::string_view rest = token.substr(4);
  while (true) {
    // A bad piece is dropped without rejecting the token: "ext:PDF;.doc;txt" gives pdf and txt.
    // When no piece survives, as in "ext:;", the result is none.
    const auto semi = rest.find(';');
    std::string_view piece = rest.substr(0, semi);
    bool ok = !piece.empty();
    for (char c : piece) {
      const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!alnum) ok = false;
    }
    if (ok) {
      std::string ext(piece);
      for (char& c : ext) c = text::ascii_lower(c);
      out.push_back(std::move(ext));
    }
    if (semi == std::string_view::npos) break;
    rest = rest.substr(semi + 1);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

static std::string_view strip_trailing_quotes(std::string_view s) {
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

std::string collect_phrase(std::string_view opening, std::size_t start,
                           const std::vector<std::string_view>& tokens, std::size_t& next) {
  const std::string_view rest = start <= opening.size() ? opening.substr(start) : std::string_view{};
  std::string text(strip_trailing_quotes(rest));
  // A phrase that closes in its opening token takes no more tokens. Otherwise it runs to the next
  // token ending in a quote, or to the end of the query if none does. For "annual report" x, the
  // tokens "annual and report" are joined and x is left for the caller.
  const bool take_more = rest.empty() || rest.back() != '"';
  if (take_more) {
    while (next < tokens.size()) {
      const std::string_view tok = tokens[next++];
      text += ' ';
      text += strip_trailing_quotes(tok);
      // Reading the last character relies on tokens being non-empty, which query_tokens ensures.
      if (tok.back() == '"') break;
    }
  }
  return std::string(trim_white_space(text));
}

TermGroups parse_term_groups(std::string_view query) {
  const auto tokens = query_tokens(query);
  TermGroups out;
  out.groups.emplace_back();
  std::size_t i = 0;
  while (i < tokens.size()) {
    const std::string_view tok = tokens[i++];
    if (tok == "\"") {
      auto phrase = collect_phrase(tok, 1, tokens, i);
      if (!phrase.empty()) out.groups.back().push_back({std::move(phrase), true});
    } else if (tok == "|" || tok == "OR") {
      // A new group opens only after a non-empty one, so "a | | b" gives two groups. The word OR
      // counts only in capitals.
      if (!out.groups.back().empty()) out.groups.emplace_back();
    } else if (tok.starts_with("-\"")) {
      auto phrase = collect_phrase(tok, 2, tokens, i);
      if (!phrase.empty()) out.negated.push_back({std::move(phrase), true});
    } else if (tok.starts_with('"')) {
      auto phrase = collect_phrase(tok, 1, tokens, i);
      if (!phrase.empty()) out.groups.back().push_back({std::move(phrase), true});
    } else if (tok.starts_with('-') && tok.size() >= 2) {
      const std::string_view word = tok.substr(1);
      if (!is_punctuation_only(word)) out.negated.push_back({std::string(word), false});
    } else if (!is_punctuation_only(tok)) {
      out.groups.back().push_back({std::string(tok), false});
    }
  }
  // Removes the empty group left by a trailing OR, or by a query with no positive terms; the list
  // may then be empty.
  std::erase_if(out.groups, [](const auto& g) { return g.empty(); });
  return out;
}

}  // namespace sorvik::query
