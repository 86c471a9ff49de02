// Glyph text clean-up: ligatures, control characters and spacing accents.
#include "pdf_text/glyph_text.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include "text/text.h"
#include "text/utf8.h"

namespace sorvik::pdf_text {

namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// U+FB00 ff, fi, fl, ffi, ffl, long s t, st.
constexpr std::string_view kLigatures[] = {"ff", "fi", "fl", "ffi", "ffl", "st", "st"};

std::string_view ligature_letters(char32_t c) {
  if (c < 0xFB00 || c > 0xFB06) return {};
  return kLigatures[c - 0xFB00];
}

struct Accent {
  char32_t spacing;
  char32_t combining;
};

// The spacing forms that fonts give their accent glyphs (glyph names grave, acute, circumflex,
// tilde, macron, breve, dotaccent, dieresis, ring, hungarumlaut, caron, cedilla, ogonek).
constexpr Accent kAccents[] = {
    {0x0060, 0x0300}, {0x00A8, 0x0308}, {0x00AF, 0x0304}, {0x00B4, 0x0301}, {0x00B8, 0x0327},
    {0x02C6, 0x0302}, {0x02C7, 0x030C}, {0x02C9, 0x0304}, {0x02D8, 0x0306}, {0x02D9, 0x0307},
    {0x02DA, 0x030A}, {0x02DB, 0x0328}, {0x02DC, 0x0303}, {0x02DD, 0x030B},
};

}  // namespace

bool needs_cleaning(std::string_view text) {
  for (unsigned char b : text) {
    if (b < 0x20 || b == 0x7F) return true;
    // C1 controls are C2 80..C2 9F; the ligatures EF AC 80..EF AC 86.
    if (b == 0xC2 || b == 0xEF) return true;
  }
  return false;
}

std::string clean_glyph_text(std::string_view text, bool space_wide) {
  std::string out;
  bool only_controls = !text.empty();
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = text::next_code_point(text, i);
    if (is_control(c)) continue;
    only_controls = false;
    if (auto letters = ligature_letters(c); !letters.empty()) {
      out += letters;
    } else {
      text::append_utf8(out, c);
    }
  }
  if (only_controls && space_wide) return " ";
  return out;
}

char32_t combining_mark_of(std::string_view text) {
  if (text.empty() || text.size() > 2) return 0;
  std::size_t i = 0;
  const char32_t c = text::next_code_point(text, i);
  if (i != text.size()) return 0;
  for (const Accent& a : kAccents) {
    if (a.spacing == c) return a.combining;
  }
  return 0;
}

bool starts_with_letter(std::string_view text) {
  if (text.empty()) return false;
  std::size_t i = 0;
  const auto c = static_cast<UChar32>(text::next_code_point(text, i));
  if (!u_isalpha(c)) return false;
  // Scripts whose letters take these accents; emphasis dots over Hangul or kana stay apart, so
  // the syllables below them remain searchable as they are.
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(c, &status);
  return U_SUCCESS(status) && (script == USCRIPT_LATIN || script == USCRIPT_GREEK || script == USCRIPT_CYRILLIC);
}

std::string compose_accent(std::string_view base, char32_t mark) {
  std::string s(base);
  text::append_utf8(s, mark);
  return text::nfc(s);
}

}  // namespace sorvik::pdf_text
