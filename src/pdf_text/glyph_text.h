// The text of one glyph as it is written out: typographic ligatures as their letters, control
// characters never (a control glyph as wide as a space becomes one), and the spacing accents
// that typesetters draw as glyphs of their own, with the combining marks they stand for.
#pragma once

#include <string>
#include <string_view>

namespace sorvik::pdf_text {

// Whether the text holds a ligature or a control character (the cheap test before cleaning).
bool needs_cleaning(std::string_view text);

// The text with U+FB00..U+FB06 expanded and control characters (Cc) removed. A text made only
// of control characters gives " " when space_wide, else "".
std::string clean_glyph_text(std::string_view text, bool space_wide);

// The combining mark of a spacing accent (U+00A8 diaeresis, U+00B4 acute, U+02C6 circumflex,
// ...), when the text is exactly one such accent; 0 otherwise.
char32_t combining_mark_of(std::string_view text);

// Whether the text begins with a letter that an accent can sit on (Latin, Greek, Cyrillic).
bool starts_with_letter(std::string_view text);

// base followed by the combining mark, composed (Normalization Form C).
std::string compose_accent(std::string_view base, char32_t mark);

}  // namespace sorvik::pdf_text
