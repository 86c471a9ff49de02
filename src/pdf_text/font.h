// The font interface of the interpreter and the builders of the three kinds of font.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pdf_text/core.h"

namespace sorvik::pdf_text {

struct CodeRead {
  std::uint32_t code;
  std::uint8_t length;
};

class TextFont {
 public:
  virtual ~TextFont() = default;
  // A diagnostic description (the font dictionary); never part of the output.
  virtual std::string describe() const = 0;
  // Glyph width in thousandths of text space.
  virtual double code_width(std::uint32_t code) const = 0;
  // The next code of a shown string, advancing pos; nullopt ends the string.
  virtual std::optional<CodeRead> read_code(std::string_view bytes, std::size_t& pos) const = 0;
  // The Unicode text of a code, possibly empty.
  virtual std::string code_text(std::uint32_t code) const = 0;
  // Width, in thousandths of text space, of the glyph whose text is a space; nullopt when the
  // font has none. Asked only for control-character glyphs: found at the first call, then kept.
  std::optional<double> space_width() const {
    if (!space_found_) space_ = find_space_width(), space_found_ = true;
    return space_;
  }

 protected:
  virtual std::optional<double> find_space_width() const { return std::nullopt; }

 private:
  // A font is used by one extraction on one thread.
  mutable bool space_found_ = false;
  mutable std::optional<double> space_;
};

// The space width of a one-byte font: code 32 when it is a space, else the first code that is.
std::optional<double> single_byte_space_width(const TextFont& font);

using FontPtr = std::shared_ptr<const TextFont>;

// Builds the font that a font dictionary describes, by its Subtype.
FontPtr make_font(Doc& doc, Obj font_dict);
FontPtr load_simple_font(Doc& doc, Obj font_dict);
FontPtr load_cid_font(Doc& doc, Obj font_dict);
FontPtr load_type3_font(Doc& doc, Obj font_dict);

// One byte per code (simple and Type 3 fonts).
std::optional<CodeRead> read_single_byte(std::string_view bytes, std::size_t& pos);

}  // namespace sorvik::pdf_text
