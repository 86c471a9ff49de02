// Type 3 fonts: one byte per code, widths from the font dictionary, text from ToUnicode or
// the font's encoding with its differences.
#include <unordered_map>

#include "pdf_text/encodings.h"
#include "pdf_text/font.h"
#include "pdf_text/to_unicode.h"

namespace sorvik::pdf_text {

namespace {

// Turns the codes of a shown string into text and widths. load_type3_font fills the object once,
// with the ToUnicode map, encoding table, matrix scale and widths, and returns it as a FontPtr.
// The const overrides then only read it, with the code as the key for both code_width and
// code_text.
class Type3Font : public TextFont {
 public:
  std::unordered_map<std::uint32_t, double> widths;
  EncodingTable encoding{};
  std::optional<ToUnicodeMap> to_unicode;
  Obj dict;
  double scale = 1.0;  // FontMatrix x scale, in thousandths

  std::string describe() const override { return describe_object(dict); }

  double code_width(std::uint32_t code) const override {
    auto it = widths.find(code);
    return it == widths.end() ? 0.0 : it->second * scale;
  }

  std::optional<CodeRead> read_code(std::string_view bytes, std::size_t& pos) const override {
    return read_single_byte(bytes, pos);
  }

  std::optional<double> find_space_width() const override { return single_byte_space_width(*this); }

  std::string code_text(std::uint32_t code) const override {
    // ToUnicode wins code by code, not as a whole: a code it lacks still goes to the encoding
    // table, and one that neither decodes gives an empty string.
    if (to_unicode) {
      if (auto it = to_unicode->find(code); it != to_unicode->end()) return it->second;
    }
    return decode_with_table(encoding, static_cast<std::uint8_t>(code & 0xFF)).value_or(std::string());
  }
};

}  // namespace

FontPtr load_type3_font(Doc& doc, Obj dict) {
  auto font = std::make_shared<Type3Font>();
  font->dict = dict;
  font->to_unicode = read_to_unicode(doc, dict);
  Obj encoding = doc.entry(dict, "Encoding");
  // Set first, so it stays in force when Encoding is absent or names an unknown table.
  font->encoding = pdfdoc_table();
  if (auto name = name_of(encoding)) {
    if (auto table = named_encoding_table(*name)) font->encoding = *table;
  } else if (encoding.isDictionary()) {
    if (auto base = name_of(doc.entry(encoding, "BaseEncoding")))
      if (auto table = named_encoding_table(*base)) font->encoding = *table;
    Obj diffs = doc.entry(encoding, "Differences");
    // A number sets the code and the names after it take consecutive ones: [65 /A /B 97 /a] fills
    // 65, 66 and 97.
    std::int64_t code = 0;
    for (int i = 0; diffs.isArray() && i < diffs.getArrayNItems(); ++i) {
      Obj item = diffs.getArrayItem(i);
      if (item.isInteger()) {
        code = item.getIntValue();
        continue;
      }
      auto glyph = name_of(item);
      if (!glyph) continue;
      auto cp = glyph_name_code_point(text_string_to_utf8(*glyph));
      // A glyph that is unknown or does not fit 16 bits keeps the base table's entry, but the code
      // still advances, or the names after it would shift.
      if (cp && *cp <= 0xFFFF && code >= 0 && code <= 255)
        font->encoding[static_cast<std::size_t>(code)] = static_cast<std::uint16_t>(*cp);
      ++code;
    }
  }
  // Widths are in glyph space; FontMatrix (usually 0.001 per unit) turns them into thousandths.
  if (auto m = doc.number_array(doc.entry(dict, "FontMatrix")); m && m->size() == 6 && (*m)[0] != 0)
    font->scale = (*m)[0] * 1000.0;
  Obj first = doc.entry(dict, "FirstChar");
  auto widths = doc.number_array(doc.entry(dict, "Widths"));
  if (first.isInteger() && widths) {
    auto f = static_cast<std::uint32_t>(first.getIntValue());
    for (std::size_t i = 0; i < widths->size(); ++i) font->widths[f + static_cast<std::uint32_t>(i)] = (*widths)[i];
  }
  return font;
}

}  // namespace sorvik::pdf_text
