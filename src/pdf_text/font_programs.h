// Readers of embedded font programs, only as far as text needs them: the built-in encoding
// of a Type 1 program, the code-to-glyph-name map of a CFF ("Type1C") program, and the
// glyph-to-Unicode map of a TrueType program's cmap table.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sorvik::pdf_text {

// Built-in encoding of a Type 1 program: code to glyph name. "StandardEncoding" programs give
// standard = true and no names. nullopt when the program has no readable Encoding.
struct Type1Encoding {
  bool standard = false;
  std::map<std::uint32_t, std::string> names;
};
std::optional<Type1Encoding> read_type1_encoding(std::string_view program);

// One-byte code to glyph name from a CFF program's encoding and charset; nullopt when the
// program cannot be read. CID-keyed programs give an empty map.
std::optional<std::map<std::uint32_t, std::string>> read_cff_encoding(std::string_view program);

// Glyph id to Unicode from a TrueType program's cmap (Windows Unicode subtables). Each code of
// the cmap is mapped at most once, so the work is bounded by the code space and the program.
using GlyphUnicodes = std::unordered_map<std::uint32_t, char32_t>;
GlyphUnicodes read_truetype_glyph_unicodes(std::string_view program);

}  // namespace sorvik::pdf_text
