// The plain-text sink: positioned characters in, text with spaces and line breaks out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pdf_text/core.h"

namespace sorvik::pdf_text {

struct TextSink {
  std::string out;
  double last_end = 100000.0;  // x, after flipping, where the previous character ended
  double last_y = 0.0;         // y, after flipping, of the previous character
  Matrix flip;                 // set per page: y measured downwards from the top of the page
  bool at_word_start = false;  // set before each shown string
  std::uint64_t max_output = UINT64_MAX;

  // One character code of a shown string. trm is the rendering matrix without the font size,
  // width the glyph's width per unit of font size.
  void place_char(const Matrix& trm, double width, double spacing, double font_size, std::string_view text);
};

}  // namespace sorvik::pdf_text
