// Building FTS5 expressions from query words, phrases and whole queries.
#include "search/fts_query.h"

#include <algorithm>
#include <vector>

#include "query/tokenizer.h"
#include "text/text.h"
#include "text/utf8.h"

namespace sorvik::search {

using text::append_utf8;
namespace {

// Hangul, compatibility jamo, CJK ideographs (with extension A), kana: the letters whose
// two-character pieces are stored in the n-gram columns.
bool is_ngram_letter(char32_t c) {
  // Conjoining jamo (from U+1100) are not included, so decomposed Hangul gets no n-gram
  // alternative; words should be composed to NFC before they come here.
  return (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0x3130 && c <= 0x318E) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x3040 && c <= 0x30FF);
}

bool is_ascii_alnum(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::u32string code_points(std::string_view s) {
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size()) out.push_back(text::next_code_point(s, i));
  return out;
}

// The name n-grams that end with one ASCII letter or digit. A name n-gram of ASCII is one
// lower-case letter or digit, or two of them, so these are exactly the 36 pieces listed here;
// with the word's prefix query (which finds the n-grams that begin with it) they find every
// name whose letters or digits hold it, wherever it stands.
// Empty when `present` finds none of them in the index.
std::string ascii_letter_in_names(char c, const NgramPresent& present) {
  const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  std::string pieces;
  for (const char* set : {"0123456789", "abcdefghijklmnopqrstuvwxyz"}) {
    for (const char* p = set; *p != '\0'; ++p) {
      // Braces build a string of two characters; parentheses would select the constructor that
      // takes a count and a character. For "R" the pieces run from "0r" to "zr".
      const std::string piece{*p, lower};
      // Without a callback all 36 pieces are kept.
      if (present && !present(piece)) continue;
      if (!pieces.empty()) pieces += " OR ";
      pieces += fts_quote(piece);
    }
  }
  // Nothing is returned when no piece is left, as empty parentheses are not valid FTS5 syntax.
  return pieces.empty() ? std::string() : "{title_ng}: (" + pieces + ")";
}

// A word of exactly one letter or digit (one code point).
bool is_one_letter_word(std::string_view word) {
  std::size_t i = 0;
  // Checked before decoding, which needs at least one byte.
  if (word.empty()) return false;
  const char32_t c = text::next_code_point(word, i);
  return i == word.size() && query::is_alnum(c);
}

// The n-gram alternative of one word, or empty when the word has none.
std::string ngram_alternative(std::string_view word, bool body, const NgramPresent& present) {
  const std::u32string cps = code_points(word);
  // word[0] is the whole letter here, since an ASCII code point takes one byte. ASCII alternatives
  // search title_ng only, so body mode has none.
  if (cps.size() == 1 && is_ascii_alnum(cps[0])) return body ? std::string() : ascii_letter_in_names(word[0], present);
  // An empty word leaves all three flags false and ends at the empty result below.
  bool all_ascii = !cps.empty();
  bool any_ngram = false;
  bool any_other = false;
  for (char32_t c : cps) {
    const bool ascii = is_ascii_alnum(c);
    const bool ngram = is_ngram_letter(c);
    all_ascii = all_ascii && ascii;
    any_ngram = any_ngram || ngram;
    any_other = any_other || (!ascii && !ngram);
  }
  if (cps.size() >= 2 && all_ascii) {
    // "Port" gives the phrase "po or rt": inside one FTS5 string the pieces must follow each other
    // in this order.
    return body ? std::string() : "{title_ng}: " + fts_quote(bigrams(text::ascii_lowered(word)));
  }
  // One character outside both classes, such as the dot of "report.pdf", rules the alternative out
  // for the whole word.
  if (any_other || !any_ngram) return {};
  const bool mixed = any_ngram && std::any_of(cps.begin(), cps.end(), is_ascii_alnum);
  if (mixed) return body ? std::string() : "{title_ng}: " + fts_quote_prefix(text::name_ngrams(word));
  const std::string_view columns = body ? "{content_ng}" : "{title_ng content_ng}";
  // One letter has no bigram, so a prefix query looks for the stored pieces that begin with it.
  if (cps.size() == 1) return std::string(columns) + ": " + fts_quote_prefix(word);
  return std::string(columns) + ": " + fts_quote(bigrams(word));
}

}  // namespace

bool one_letter_needs_name_test(std::string_view word) {
  // The word is known to be one code point, so its first byte decides: in UTF-8 the first byte of
  // a non-ASCII letter is 0x80 or above.
  return is_one_letter_word(word) && !is_ascii_alnum(static_cast<unsigned char>(word[0]));
}

std::string fts_quote(std::string_view x) {
  std::string out;
  out.reserve(x.size() + 2);
  out += '"';
  for (char c : x) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// The star must stand outside the quotes; inside them FTS5 would take it as part of the text.
std::string fts_quote_prefix(std::string_view x) { return fts_quote(x) + "*"; }

std::string bigrams(std::string_view s) {
  const std::u32string cps = code_points(s);
  std::string out;
  // "abc" gives "ab bc". Writing i + 1 < size avoids the wrap-around of size - 1 on empty text;
  // fewer than two code points give an empty result.
  for (std::size_t i = 0; i + 1 < cps.size(); ++i) {
    if (!out.empty()) out += ' ';
    append_utf8(out, cps[i]);
    append_utf8(out, cps[i + 1]);
  }
  return out;
}

std::string fts_term(std::string_view word, bool body, const NgramPresent& present) {
  std::string base = body ? "{content}: " + fts_quote_prefix(word) : fts_quote_prefix(word);
  std::string alt = ngram_alternative(word, body, present);
  if (alt.empty()) return base;
  // The parentheses keep the OR together when fts_match_query joins terms with AND or NOT, which
  // bind tighter in FTS5.
  return "(" + base + " OR " + alt + ")";
}

// The last dot decides, so "archive.tar.gz" gives "archive.tar". The extension must be ASCII
// letters and digits with at least one letter: "3.14" has no stem, and neither has ".pdf", whose
// stem would be blank.
std::optional<std::string> name_stem(std::string_view word) {
  const auto dot = word.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view ext = word.substr(dot + 1);
  if (ext.empty()) return std::nullopt;
  bool letter = false;
  for (char c : ext) {
    if (!is_ascii_alnum(static_cast<unsigned char>(c))) return std::nullopt;
    letter = letter || !(c >= '0' && c <= '9');
  }
  if (!letter) return std::nullopt;
  const std::string_view stem = word.substr(0, dot);
  if (text::trim_white_space(stem).empty()) return std::nullopt;
  return std::string(stem);
}

std::string fts_term_with_stem(std::string_view word, bool body, const NgramPresent& present) {
  if (body) return fts_term(word, body);
  const auto stem = name_stem(word);
  if (!stem) return fts_term(word, body, present);
  // A word with a stem holds a dot, so it is never the one-letter case that uses `present`, and
  // the callback is not passed on.
  return "(" + fts_term(word, false) + " OR {title}: " + fts_quote_prefix(*stem) + ")";
}

std::string fts_phrase_term(std::string_view phrase, bool body) {
  if (body) return "{content}: " + fts_quote(phrase);
  const auto stem = name_stem(phrase);
  if (!stem) return fts_quote(phrase);
  // The stem is matched as a phrase without a star, so its last word must be complete, unlike in
  // fts_term_with_stem.
  return "(" + fts_quote(phrase) + " OR {title}: " + fts_quote(*stem) + ")";
}

std::string fts_match_query(std::string_view query, bool body, const NgramPresent& present) {
  const std::string normal = text::nfc(query);
  const auto tokens = query::query_tokens(normal);
  std::string joined;
  bool any_positive = false;
  bool pending_or = false;
  std::vector<std::string> negated;
  auto add_positive = [&](std::string item) {
    // Words side by side are joined with AND, which binds tighter than OR in FTS5: "a b | c" reads
    // as (a AND b) OR c without extra parentheses.
    if (any_positive) joined += pending_or ? " OR " : " AND ";
    joined += item;
    any_positive = true;
    pending_or = false;
  };
  std::size_t i = 0;
  while (i < tokens.size()) {
    const std::string_view tok = tokens[i++];
    if (tok == "|" || tok == "OR") {
      // An OR before the first positive term is ignored. One after the last has no effect, since
      // the operator is written only when another term follows.
      pending_or = any_positive;
      continue;
    }
    if (tok.starts_with('"')) {
      // i already stands at the token after tok, where the rest of a phrase spanning several
      // tokens would be.
      const std::string phrase = query::collect_phrase(tok, 1, tokens, i);
      if (!phrase.empty()) add_positive(fts_phrase_term(phrase, body));
      continue;
    }
    if (tok.size() >= 2 && tok.starts_with("-\"")) {
      const std::string phrase = query::collect_phrase(tok, 2, tokens, i);
      if (!phrase.empty()) negated.push_back(fts_phrase_term(phrase, body));
      continue;
    }
    const std::string_view unsigned_tok = tok.starts_with('-') ? tok.substr(1) : tok;
    // ext: tokens have no full-text form; needs_name_match sends queries holding one to the
    // listing, where term_condition_sql handles them.
    if (query::parse_ext_token(unsigned_tok)) continue;
    if (tok.size() >= 2 && tok.starts_with('-')) {
      // The plain term is used, without the stem: "-report.pdf" widened by its stem would also
      // exclude "report.docx".
      if (!query::is_punctuation_only(unsigned_tok)) negated.push_back(fts_term(unsigned_tok, body, present));
      continue;
    }
    if (!query::is_punctuation_only(tok)) add_positive(fts_term_with_stem(tok, body, present));
  }
  // NOT in FTS5 needs a left operand, so a query of negated words alone cannot be expressed and
  // gives an empty text, which callers must expect.
  if (!any_positive) return {};
  if (negated.empty()) return joined;
  // NOT binds tighter than AND and OR: without the parentheses, "a | b -c" would exclude c only
  // from the rows of b.
  std::string out = "(" + joined + ")";
  for (const auto& n : negated) out += " NOT " + n;
  return out;
}

}  // namespace sorvik::search
