// The plain-text sink: positioned characters in, text with spaces and line breaks out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pdf_text/core.h"

namespace sorvik::pdf_text {

// A point on the page, after flipping (y grows downwards).
struct Point {
  double x = 0, y = 0;
};

struct TextSink {
  std::string out;
  Point last_end{100000.0, 0.0};  // where the previous character ended
  Point last_origin;              // where the previous character began (its baseline)
  Matrix flip;                    // set per page: y measured downwards from the top of the page
  bool at_word_start = false;     // set before each shown string
  std::uint64_t max_output = UINT64_MAX;

  // One character code of a shown string. trm is the rendering matrix without the font size,
  // width the glyph's width per unit of font size, text its cleaned text (glyph_text.h).
  void place_char(const Matrix& trm, double width, double spacing, double font_size, std::string_view text);
  // Pages are separate lines: the last word of a page never runs into the next page's first.
  void end_page();

 private:
  // The previous glyph's text in `out` and its extent along its baseline, for accents drawn
  // over it.
  bool started_ = false;  // a character was placed in this document
  std::size_t prev_at_ = std::string::npos;
  bool prev_letter_ = false;
  // A spacing accent written last, waiting for the letter it is drawn over.
  std::size_t accent_at_ = std::string::npos;
  char32_t accent_mark_ = 0;
  Point accent_centre_;

  void separate(const Point& p, const Point& e, const Point& reading, double h);
  bool attach_to_previous(const Point& centre, const Point& u, double h, char32_t mark);
  bool takes_pending_accent(const Point& p, const Point& e, const Point& u, double h, std::string_view text);
};

}  // namespace sorvik::pdf_text
