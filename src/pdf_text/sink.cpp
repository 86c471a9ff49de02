// Spaces and line breaks come only from the gaps between shown strings, never inside one.
#include "pdf_text/sink.h"

#include <cmath>

namespace sorvik::pdf_text {

void TextSink::place_char(const Matrix& trm, double width, double /*spacing*/, double font_size,
                          std::string_view text) {
  double x = trm.e * flip.a + trm.f * flip.c + flip.e;
  double y = trm.e * flip.b + trm.f * flip.d + flip.f;
  double vx = font_size * trm.a + font_size * trm.c;
  double vy = font_size * trm.b + font_size * trm.d;
  double h = std::sqrt(vx * vy);  // not a number for mirrored or quarter-turned text
  if (at_word_start) {
    double dy = std::fabs(y - last_y);
    if (dy > 1.5 * h) out += '\n';
    if (dy > 0.5 * h && x < last_end) out += '\n';
    if (x > last_end + 0.1 * h) out += ' ';
  }
  out.append(text);
  if (out.size() > max_output) throw LimitExceeded("extracted text larger than the output limit");
  at_word_start = false;
  last_y = y;
  last_end = x + width * h;
}

}  // namespace sorvik::pdf_text
