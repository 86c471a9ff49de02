// Simple fonts (Type 1, TrueType and the rest): one byte per code, widths from the font
// dictionary or the standard-font metrics, text from ToUnicode, glyph names and encodings.
#include <unordered_map>

#include "pdf_text/encodings.h"
#include "pdf_text/font.h"
#include "pdf_text/font_programs.h"
#include "pdf_text/to_unicode.h"

namespace sorvik::pdf_text {

namespace {

// Turns a font dictionary into lookup tables from one-byte codes to text and widths. make_font
// picks a loader by Subtype, and load_simple_font fills a SimpleFont in a fixed order: text map,
// then encoding, then widths. The order matters because Differences add to the finished text map,
// and the standard metrics are matched against the finished encoding. After loading, the const
// methods only read these tables.
class SimpleFont : public TextFont {
 public:
  std::optional<EncodingTable> encoding;
  Obj dict;
  std::unordered_map<std::uint32_t, double> widths;
  std::optional<ToUnicodeMap> text_map;
  double missing_width = 0;

  std::string describe() const override { return describe_object(dict); }

  // Codes without an entry in widths get missing_width, which stays 0 unless the loader finds a
  // value.
  double code_width(std::uint32_t code) const override {
    auto it = widths.find(code);
    return it == widths.end() ? missing_width : it->second;
  }

  std::optional<CodeRead> read_code(std::string_view bytes, std::size_t& pos) const override {
    return read_single_byte(bytes, pos);
  }

  std::optional<double> find_space_width() const override { return single_byte_space_width(*this); }

  std::string code_text(std::uint32_t code) const override {
    auto byte = static_cast<std::uint8_t>(code & 0xFF);
    // An entry in text_map wins even when its text is empty, which is how a code can be made to
    // yield nothing. Only codes absent from the map fall through to the encoding.
    if (text_map) {
      if (auto it = text_map->find(code); it != text_map->end()) return it->second;
    }
    return decode_with_table(encoding ? *encoding : pdfdoc_table(), byte).value_or(std::string());
  }
};

// A missing or non-name entry gives an empty string, so callers can compare the result without a
// separate check.
std::string optional_name(Doc& doc, Obj dict, const char* key) {
  auto n = name_of(doc.entry(dict, key));
  return n ? text_string_to_utf8(*n) : std::string();
}

// The encoding a font program carries, as a table over PDFDocEncoding.
std::optional<EncodingTable> embedded_encoding(Doc& doc, Obj descriptor, const std::string& subtype) {
  if (subtype != "Type1") return std::nullopt;
  Obj file = doc.entry(descriptor, "FontFile");
  if (!file.isStream()) return std::nullopt;
  auto enc = read_type1_encoding(doc.stream_bytes(file));
  if (!enc) return std::nullopt;
  // A program that declares the standard encoding lists no names worth overlaying, so the named
  // table is returned whole.
  if (enc->standard) return named_encoding_table("StandardEncoding");
  EncodingTable table = pdfdoc_table();
  for (const auto& [code, name] : enc->names) {
    // Table cells are 16 bits wide and there are 256 of them. Names that resolve to nothing or do
    // not fit leave the PDFDocEncoding value in place.
    if (auto cp = glyph_name_code_point(name); cp && *cp <= 0xFFFF && code < 256) table[code] = static_cast<std::uint16_t>(*cp);
  }
  return table;
}

// Glyph names of an embedded CFF program as a text map.
std::optional<ToUnicodeMap> cff_text_map(Doc& doc, Obj descriptor) {
  Obj file = doc.entry(descriptor, "FontFile3");
  if (!file.isStream()) return std::nullopt;
  if (optional_name(doc, file.getDict(), "Subtype") != "Type1C") return std::nullopt;
  auto names = read_cff_encoding(doc.stream_bytes(file));
  if (!names) return std::nullopt;
  ToUnicodeMap map;
  for (const auto& [code, name] : *names) {
    std::optional<char32_t> cp = glyph_name_code_point(name);
    // Dingbat names are tried second, so a name known to both lists takes its ordinary code point.
    if (!cp) cp = lookup_dingbat_name(name);
    if (!cp) continue;
    std::string text;
    append_utf8(text, *cp);
    map[code] = std::move(text);
  }
  return map;
}

// Walks the array with a running code: an integer sets it, and each name applies to it and then
// advances it. For example, [65 /A /B 97 /a] sets 65 to A, 66 to B and 97 to a.
void apply_differences(Doc& doc, Obj diffs, EncodingTable& table, std::optional<ToUnicodeMap>& text_map,
                       const std::string& base_font) {
  std::int64_t code = 0;
  for (int i = 0; i < diffs.getArrayNItems(); ++i) {
    Obj item = diffs.getArrayItem(i);
    if (item.isInteger()) {
      code = item.getIntValue();
      continue;
    }
    auto name = name_of(item);
    if (!name) continue;  // a stray element: skipped
    std::string glyph = text_string_to_utf8(*name);
    std::optional<char32_t> cp = glyph_name_code_point(glyph);
    if (cp && code >= 0 && code <= 255) {
      // A code point above 0xFFFF does not fit the table and can only be recorded in text_map.
      if (*cp <= 0xFFFF) table[static_cast<std::size_t>(code)] = static_cast<std::uint16_t>(*cp);
      if (text_map) {
        std::string text;
        append_utf8(text, *cp);
        // try_emplace keeps text that is already there, so an entry from ToUnicode is not replaced
        // by a glyph name.
        text_map->try_emplace(static_cast<std::uint32_t>(code), std::move(text));
      }
    } else if (!cp && text_map && base_font.find("FontAwesome") != std::string::npos) {
      // Icon fonts name their glyphs privately: such codes carry no text.
      text_map->try_emplace(static_cast<std::uint32_t>(code), std::string());
    }
    // Unrecognised glyph names advance the code too; otherwise every later name in the run would
    // land one code too low.
    ++code;
  }
  (void)doc;
}

// Fills widths from built-in metrics, and must run after the encoding is chosen. With an encoding,
// each glyph is matched by character; without one, the metrics' own codes supply both the widths
// and the encoding.
void standard_widths(const StandardFont& font, SimpleFont& out) {
  bool dingbats = std::string_view(font.name) == "ZapfDingbats";
  auto unit_of = [&](const char* name) {
    return dingbats ? lookup_dingbat_name(name) : lookup_glyph_name(name);
  };
  if (out.encoding) {
    for (std::size_t g = 0; g < font.count; ++g) {
      auto unit = unit_of(font.glyphs[g].name);
      if (!unit) continue;
      // The scan does not stop at the first match, because one character may sit at several codes
      // and each needs the width.
      for (std::uint32_t c = 0; c < 256; ++c)
        if ((*out.encoding)[c] == *unit) out.widths[c] = font.glyphs[g].width;
    }
    return;
  }
  EncodingTable table{};
  for (std::size_t g = 0; g < font.count; ++g) {
    const GlyphMetric& m = font.glyphs[g];
    // Glyphs whose code lies outside 0..255 have no place in the font's own encoding.
    if (m.code < 0 || m.code > 255) continue;
    if (auto unit = unit_of(m.name)) table[static_cast<std::size_t>(m.code)] = *unit;
    out.widths[static_cast<std::uint32_t>(m.code)] = m.width;
  }
  out.encoding = table;
}

}  // namespace

// Goes by decoded text rather than code, since a re-encoded font may put its space elsewhere. Code
// 32 is tried first, then the lowest code that decodes to a single space; with none, the result is
// empty.
std::optional<double> single_byte_space_width(const TextFont& font) {
  if (font.code_text(32) == " ") return font.code_width(32);
  for (std::uint32_t code = 0; code < 256; ++code) {
    if (font.code_text(code) == " ") return font.code_width(code);
  }
  return std::nullopt;
}

std::optional<CodeRead> read_single_byte(std::string_view bytes, std::size_t& pos) {
  if (pos >= bytes.size()) return std::nullopt;
  // The unsigned cast keeps bytes above 0x7F positive: 0xE9 becomes code 233, not a sign-extended
  // value that would miss the width and text tables.
  return CodeRead{static_cast<unsigned char>(bytes[pos++]), 1};
}

FontPtr load_simple_font(Doc& doc, Obj dict) {
  auto font = std::make_shared<SimpleFont>();
  font->dict = dict;
  std::string base_font = optional_name(doc, dict, "BaseFont");
  std::string subtype = optional_name(doc, dict, "Subtype");
  Obj encoding = doc.entry(dict, "Encoding");

  std::optional<EncodingTable> builtin;
  std::optional<ToUnicodeMap> cff_map;
  if (auto descriptor = doc.dictionary(dict, "FontDescriptor")) {
    builtin = embedded_encoding(doc, *descriptor, subtype);
    cff_map = cff_text_map(doc, *descriptor);
  }

  font->text_map = read_to_unicode(doc, dict);
  if (cff_map) {
    if (font->text_map) {
      // ToUnicode entries overwrite those from the CFF glyph names, which remain only for codes
      // ToUnicode leaves out.
      for (auto& [code, text] : *font->text_map) (*cff_map)[code] = text;
    }
    font->text_map = std::move(cff_map);
  }

  auto name = name_of(encoding);
  // An unknown encoding name is treated like an absent one and falls through to the font program's
  // encoding or the TrueType default.
  if (name && named_encoding_table(*name)) {
    font->encoding = named_encoding_table(*name);
  } else if (encoding.isDictionary()) {
    auto base = name_of(doc.entry(encoding, "BaseEncoding"));
    std::optional<EncodingTable> table = base ? named_encoding_table(*base) : std::nullopt;
    // Without a usable BaseEncoding the differences apply to the font's own encoding.
    if (!table) table = builtin ? *builtin : pdfdoc_table();
    Obj diffs = doc.entry(encoding, "Differences");
    if (diffs.isArray()) apply_differences(doc, diffs, *table, font->text_map, base_font);
    font->encoding = table;
  } else if (builtin) {
    font->encoding = builtin;
  } else if (subtype == "TrueType") {
    // Other subtypes are left without an encoding here, which lets standard_widths install the
    // metrics' own; failing that, code_text decodes with PDFDocEncoding.
    font->encoding = named_encoding_table("WinAnsiEncoding");
  }

  Obj first = doc.entry(dict, "FirstChar");
  auto widths = doc.number_array(doc.entry(dict, "Widths"));
  if (first.isInteger() && widths) {
    auto f = static_cast<std::uint32_t>(first.getIntValue());
    // Widths are consecutive from FirstChar: with FirstChar 32 and widths [250, 333], code 32 gets
    // 250 and code 33 gets 333.
    for (std::size_t i = 0; i < widths->size(); ++i) font->widths[f + static_cast<std::uint32_t>(i)] = (*widths)[i];
  } else if (const StandardFont* std_font = standard_font_metrics(base_font)) {
    // Reached when FirstChar or Widths is unusable and BaseFont has standard metrics.
    standard_widths(*std_font, *font);
  }
  Obj missing = dict.getKey("/MissingWidth");
  if (!missing.isIndirect() && is_number(missing)) font->missing_width = missing.getNumericValue();
  return font;
}

// Any Subtype other than Type0 and Type3, including a missing one, is loaded as a simple font, so
// an odd dictionary still gets a font.
FontPtr make_font(Doc& doc, Obj font_dict) {
  std::string subtype = optional_name(doc, font_dict, "Subtype");
  if (subtype == "Type0") return load_cid_font(doc, font_dict);
  if (subtype == "Type3") return load_type3_font(doc, font_dict);
  return load_simple_font(doc, font_dict);
}

}  // namespace sorvik::pdf_text
