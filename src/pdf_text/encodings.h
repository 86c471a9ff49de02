// Byte encodings of simple fonts: the 256-entry tables, the named encodings, the glyph-name
// look-ups and the conversion of one code through a table into text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvik::pdf_text {

// One UTF-16 code unit per byte code; 0 means U+0000.
using EncodingTable = std::array<std::uint16_t, 256>;

const EncodingTable& pdfdoc_table();
// WinAnsiEncoding, MacRomanEncoding, MacExpertEncoding and StandardEncoding; nullopt for any
// other name.
std::optional<EncodingTable> named_encoding_table(std::string_view name);
// The text of one byte through a table; a lone surrogate entry gives nullopt.
std::optional<std::string> decode_with_table(const EncodingTable& table, std::uint8_t code);

// Exact, case-sensitive look-ups in the standard and ZapfDingbats glyph lists.
std::optional<std::uint16_t> lookup_glyph_name(std::string_view name);
std::optional<std::uint16_t> lookup_dingbat_name(std::string_view name);
// lookup_glyph_name, then the conventional uniXXXX / uXXXX[XX] forms (a code point).
std::optional<char32_t> glyph_name_code_point(std::string_view name);

struct GlyphMetric {
  std::int64_t code;  // in the font's built-in encoding; -1 when not encoded
  double width;       // thousandths of text space
  const char* name;
};

struct StandardFont {
  const char* name;
  const GlyphMetric* glyphs;
  std::size_t count;
};

// The metrics of one of the 14 standard fonts, matched exactly by BaseFont; nullopt otherwise.
const StandardFont* standard_font_metrics(std::string_view base_font);

// CID to Unicode of the Adobe-Korea1 collection; 0 when the CID has no character.
std::uint16_t korea1_to_unicode(std::uint32_t cid);

}  // namespace sorvik::pdf_text
