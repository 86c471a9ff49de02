// Spaces and line breaks come only from the gaps between shown strings, never inside one.
// Distances are measured along the text's own baseline, so rotated and mirrored text is laid
// out like upright text; spacing accents drawn over a letter are joined with it.
#include "pdf_text/sink.h"

#include <algorithm>
#include <cmath>

#include "pdf_text/glyph_text.h"

namespace sorvik::pdf_text {

namespace {

// A string that starts further back than this many sizes on the line of the one before is not
// the same word: reading order jumped (a margin line number drawn after its line, or before
// the line it stands at). Closer overlaps are kerning, logos and accents, which stay joined.
constexpr double kJumpBack = 1.0;
// How far outside a glyph's extent an accent's centre may lie and still belong to it.
constexpr double kAccentSlack = 0.05;

Point map_point(const Matrix& m, double x, double y) { return {x * m.a + y * m.c + m.e, x * m.b + y * m.d + m.f}; }
Point map_vector(const Matrix& m, double x, double y) { return {x * m.a + y * m.c, x * m.b + y * m.d}; }
Point minus(const Point& a, const Point& b) { return {a.x - b.x, a.y - b.y}; }
double dot(const Point& a, const Point& b) { return a.x * b.x + a.y * b.y; }
Point normal_of(const Point& u) { return {-u.y, u.x}; }

// The direction in which a line holding this glyph reads: its baseline, except that a glyph
// mirrored left to right (a reversed letter in a logo) still sits in a line read left to right.
Point reading_direction(const Matrix& trm, const Point& u) {
  if (trm.a * trm.d - trm.b * trm.c < 0 && u.x < 0) return {-u.x, -u.y};
  return u;
}

bool ends_with_separator(const std::string& s) { return s.empty() || s.back() == ' ' || s.back() == '\n'; }

// Whether `at` lies over the glyph from `start` to `end` on the baseline direction u.
bool over_glyph(const Point& at, const Point& start, const Point& end, const Point& u, double h) {
  const Point d = minus(at, start);
  const double along = dot(d, u);
  const double length = dot(minus(end, start), u);
  const double slack = kAccentSlack * h;
  return length > 0 && along >= -slack && along <= length + slack && std::fabs(dot(d, normal_of(u))) < h;
}

}  // namespace

void TextSink::place_char(const Matrix& trm, double width, double /*spacing*/, double font_size,
                          std::string_view text) {
  const Point p = map_point(flip, trm.e, trm.f);
  const Point axis = map_vector(flip, trm.a, trm.b);  // one unit of text space along the baseline
  const double axis_length = std::hypot(axis.x, axis.y);
  const Point u = axis_length > 0 ? Point{axis.x / axis_length, axis.y / axis_length} : Point{1, 0};
  // The size: the font size scaled by the matrix's area factor, a number for rotated and
  // mirrored text as well as upright.
  double h = std::fabs(font_size) * std::sqrt(std::fabs(trm.a * trm.d - trm.b * trm.c));
  if (!(h > 0) || !std::isfinite(h)) h = std::fabs(font_size) * axis_length;
  const Point e{p.x + axis.x * width * font_size, p.y + axis.y * width * font_size};

  const char32_t mark = combining_mark_of(text);
  if (mark && attach_to_previous(Point{(p.x + e.x) / 2, (p.y + e.y) / 2}, u, h, mark)) {
    at_word_start = false;
    return;
  }
  std::size_t text_at;
  if (accent_at_ != std::string::npos && takes_pending_accent(p, e, u, h, text)) {
    text_at = accent_at_;
    out.resize(accent_at_);
    out += compose_accent(text, accent_mark_);
  } else {
    if (at_word_start) separate(p, e, reading_direction(trm, u), h);
    text_at = out.size();
    out.append(text);
  }
  if (out.size() > max_output) throw LimitExceeded("extracted text larger than the output limit");

  accent_at_ = mark ? text_at : std::string::npos;
  if (mark) {
    accent_mark_ = mark;
    accent_centre_ = Point{(p.x + e.x) / 2, (p.y + e.y) / 2};
  }
  prev_at_ = text_at;
  prev_letter_ = starts_with_letter(text);
  at_word_start = false;
  started_ = true;
  last_origin = p;
  last_end = e;
}

void TextSink::end_page() {
  if (!out.empty() && out.back() != '\n') out += '\n';
  prev_at_ = std::string::npos;
  accent_at_ = std::string::npos;
}

void TextSink::separate(const Point& p, const Point& e, const Point& reading, double h) {
  // Before the first character there is no baseline to follow: measure as for upright text.
  const Point r = started_ ? reading : Point{1, 0};
  const double dy = std::fabs(dot(minus(p, last_origin), normal_of(r)));
  // Each glyph spans its origin and its end; a mirrored one is drawn from its origin backwards.
  const double gap = std::min(dot(p, r), dot(e, r)) - std::max(dot(last_origin, r), dot(last_end, r));
  const std::size_t before = out.size();
  if (dy > 1.5 * h) out += '\n';
  if (dy > 0.5 * h && gap < 0) out += '\n';
  if (gap > 0.1 * h) out += ' ';
  if (out.size() == before && !ends_with_separator(out) && gap < -kJumpBack * h) out += ' ';
}

bool TextSink::attach_to_previous(const Point& centre, const Point& u, double h, char32_t mark) {
  if (!prev_letter_ || prev_at_ >= out.size()) return false;
  if (!over_glyph(centre, last_origin, last_end, u, h)) return false;
  std::string base = out.substr(prev_at_);
  out.resize(prev_at_);
  out += compose_accent(base, mark);
  prev_letter_ = false;  // one accent per letter
  return true;
}

bool TextSink::takes_pending_accent(const Point& p, const Point& e, const Point& u, double h, std::string_view text) {
  return starts_with_letter(text) && over_glyph(accent_centre_, p, e, u, h);
}

}  // namespace sorvik::pdf_text
