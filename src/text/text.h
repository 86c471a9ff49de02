// Text functions shared by the database, the name index and the search: Unicode case folding
// of names and paths, and the n-grams that make partial-word search of names and contents.
// Stored n-grams are matched against n-grams computed later from queries, so every caller
// must get byte-identical results for the same input.
//
// Input is UTF-8. A byte that does not begin a well-formed UTF-8 sequence (stray continuation
// byte, truncated or overlong sequence, encoded surrogate, value above U+10FFFF) is read as
// U+FFFD on its own, one U+FFFD per bad byte; so every function here accepts any bytes and
// returns well-formed UTF-8. All functions are pure and safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace sorvik::text {

// Lower-cases pure ASCII byte by byte; other text is brought to NFC and given the Unicode
// lower-case mapping (full mappings, final sigma, root locale), not full case folding:
// "ΣΑΣ" -> "σας", "İ" -> "i" U+0307, "ß" stays.
std::string fold_text(std::string_view s);

// The name n-grams: overlapping two-code-point pieces of each run of Hangul, CJK or kana, or
// of ASCII letters and digits (lower-cased); a one-code-point run kept whole; space-separated.
// A switch between the two kinds of run splits the run; everything else separates runs.
std::string name_ngrams(std::string_view s);

// The content n-grams: overlapping two-code-point pieces of each run of Hangul, CJK or kana.
std::string cjk_bigrams(std::string_view s);

// Appends the pieces of one run to out (a space first when out is not empty); empties the run.
void emit_ngrams(std::u32string& run, std::string& out);

// ASCII letters lowered, every other byte unchanged.
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// A copy with ASCII letters lowered, every other byte unchanged.
inline std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Byte-wise three-way comparison with ASCII letters lowered; a prefix comes first.
inline int ascii_icompare(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(ascii_lower(a[i]));
    const auto y = static_cast<unsigned char>(ascii_lower(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Equal when the bytes match with ASCII letters compared without case.
inline bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// True when text begins with prefix, ASCII letters compared without case.
inline bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// Unicode white space (the White_Space property): tab to carriage return, space, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);
// The text without leading and trailing white space; a bad byte is never white space.
std::string_view trim_white_space(std::string_view s);

// NFC form of UTF-8 text (ASCII returned unchanged).
std::string nfc(std::string_view s);
// nfc of a text the caller gives up: ASCII text comes back as it is, without a copy.
std::string into_nfc(std::string s);

// True when every byte is below 0x80.
bool is_ascii(std::string_view s);

}  // namespace sorvik::text
