// Text placement and the content operators: spaces and line breaks from positions, TJ
// adjustments, text state saving, quote operators and form XObjects.
#include <gtest/gtest.h>

#include "test_helpers.h"

namespace sorvik::pdf_text::testing {
namespace {

TEST(PdfLayout, FirstCharacterBelowTopGetsTwoLineBreaks) {
  EXPECT_EQ(page_text(helvetica_page("BT /F1 12 Tf 72 700 Td (Hello) Tj ET")), "\n\nHello");
}

TEST(PdfLayout, SpacesAndLineBreaksComeFromGapsBetweenStrings) {
  struct Case {
    const char* content;
    const char* expected;
  };
  // Helvetica 12: "a" is 556/1000 * 12 = 6.672 wide.
  const Case cases[] = {
      // Gap wider than 0.1 * size between two strings: one space.
      {"BT /F1 12 Tf 72 700 Td (a) Tj 20 0 Td (b) Tj ET", "\n\na b"},
      // Adjacent strings with no gap: joined.
      {"BT /F1 12 Tf 72 700 Td (a) Tj (b) Tj ET", "\n\nab"},
      // Inside one string no space is ever added, whatever Tc does.
      {"BT /F1 12 Tf 50 Tc 72 700 Td (ab) Tj ET", "\n\nab"},
      // TJ: -3000 moves 36 units right (a space); -50 moves 0.6 (no space).
      {"BT /F1 12 Tf 72 700 Td [(a) -3000 (b)] TJ ET", "\n\na b"},
      {"BT /F1 12 Tf 72 700 Td [(a) -50 (b)] TJ ET", "\n\nab"},
      // Next line, to the left: one line break.
      {"BT /F1 12 Tf 72 700 Td (one) Tj 0 -14 Td (two) Tj ET", "\n\none\ntwo"},
      // Far below and to the left: two line breaks.
      {"BT /F1 12 Tf 72 700 Td (one) Tj 0 -100 Td (two) Tj ET", "\n\none\n\ntwo"},
      // The quote operators move to the next line and show their string.
      {"BT /F1 12 Tf 14 TL 72 700 Td (one) Tj (two) ' 1 0 (three) \" ET", "\n\none\ntwo\nthree"},
  };
  for (const auto& c : cases) EXPECT_EQ(page_text(helvetica_page(c.content)), c.expected) << c.content;
}

TEST(PdfLayout, WordSpacingAppliesOnlyToSingleByteSpace) {
  // Tw widens the one-byte space, so the next string starts beyond the 0.1 * size gap.
  EXPECT_EQ(page_text(helvetica_page("BT /F1 12 Tf 20 Tw 72 700 Td (a ) Tj (b) Tj ET")), "\n\na  b");
  EXPECT_EQ(page_text(helvetica_page("BT /F1 12 Tf 72 700 Td (a ) Tj (b) Tj ET")), "\n\na b");
}

TEST(PdfLayout, SavedStateRestoresTextMatrixButNotLineMatrix) {
  // q Tm Q restores tm; T* then moves from the line matrix that Tm set (y 500 - 14).
  std::string text = page_text(helvetica_page(
      "BT /F1 12 Tf 14 TL 72 700 Td q 1 0 0 1 72 500 Tm Q (a) Tj T* (b) Tj ET"));
  EXPECT_EQ(text, "\n\na\n\nb");
}

TEST(PdfLayout, TextWithoutFontIsSkippedNotFatal) {
  EXPECT_EQ(page_text(helvetica_page("BT 72 700 Td (lost) Tj /F1 12 Tf (kept) Tj ET")), "\n\nkept");
}

TEST(PdfLayout, MalformedOperationsAreSkipped) {
  // cm with 5 operands, Td with 3, m with 1 and a non-number operand have no effect.
  EXPECT_EQ(page_text(helvetica_page("1 0 0 1 0 cm 5 m /X w BT /F1 12 Tf 72 700 1 Td 72 700 Td (ok) Tj ET")),
            "\n\nok");
}

TEST(PdfForms, FormUsesItsOwnFontsAndTheCallersPosition) {
  PdfBuilder b;
  int helv = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  // The form binds /F1 to a font whose ToUnicode turns 'a' into 'Z': the page's /F1 must not
  // be reused for it.
  int cmap = b.add_stream("", to_unicode_cmap("1 beginbfchar <61> <005A> endbfchar"));
  int other = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Other /Encoding /WinAnsiEncoding /ToUnicode " +
                    std::to_string(cmap) + " 0 R >>");
  int form = b.add_stream("/Type /XObject /Subtype /Form /BBox [0 0 100 100] /Resources << /Font << /F1 " +
                              std::to_string(other) + " 0 R >> >>",
                          "BT /F1 12 Tf (a) Tj ET");
  std::string pdf = one_page(b, "BT /F1 12 Tf 72 700 Td (a) Tj ET q 1 0 0 1 72 600 cm /Fm1 Do Q",
                             "/F1 " + std::to_string(helv) + " 0 R",
                             "/XObject << /Fm1 " + std::to_string(form) + " 0 R >>");
  EXPECT_EQ(page_text(pdf), "\n\na\n\nZ");
}

TEST(PdfForms, ImageXObjectIsNotReadAsContent) {
  PdfBuilder b;
  int helv = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  int image = b.add_stream("/Type /XObject /Subtype /Image /Width 2 /Height 1 /ColorSpace /DeviceGray "
                           "/BitsPerComponent 8",
                           "BT /F1 12 Tf (junk) Tj ET");
  std::string pdf = one_page(b, "/Im1 Do BT /F1 12 Tf 72 700 Td (text) Tj ET", "/F1 " + std::to_string(helv) + " 0 R",
                             "/XObject << /Im1 " + std::to_string(image) + " 0 R >>");
  EXPECT_EQ(page_text(pdf), "\n\ntext");
}

TEST(PdfForms, SelfDrawingFormStopsAtTheDepthLimit) {
  PdfBuilder b;
  int helv = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  int form = b.reserve();
  b.set(form, "<< /Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources << /Font << /F1 " + std::to_string(helv) +
                  " 0 R >> /XObject << /X " + std::to_string(form) + " 0 R >> >> /Length 29 >>\nstream\n"
                  "BT /F1 1 Tf (x) Tj ET /X Do\n\nendstream");
  std::string pdf = one_page(b, "/X Do", "/F1 " + std::to_string(helv) + " 0 R",
                             "/XObject << /X " + std::to_string(form) + " 0 R >>");
  Limits limits;
  limits.max_form_depth = 5;
  std::string text = page_text(pdf, limits);
  EXPECT_EQ(std::count(text.begin(), text.end(), 'x'), 5);
}

}  // namespace
}  // namespace sorvik::pdf_text::testing
