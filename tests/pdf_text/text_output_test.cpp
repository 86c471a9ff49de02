// What reaches the text from the glyphs: ligatures as letters, accents drawn as glyphs of their
// own joined with their letters, control characters never, word breaks where reading order
// jumps, and spaces in rotated and mirrored text.
#include <gtest/gtest.h>

#include "test_helpers.h"

namespace sorvik::pdf_text::testing {
namespace {

// A page with Courier in WinAnsi as /F1 (every glyph 600 wide: at size 10 a glyph is 6 units,
// and the TJ adjustment 600 moves back by one glyph) and, as /F2, an Identity-H font whose
// ToUnicode and W are given.
std::string two_font_page(const std::string& content, const std::string& to_unicode = "", const std::string& w = "[]") {
  PdfBuilder b;
  int courier = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding /WinAnsiEncoding >>");
  int descriptor = b.add("<< /Type /FontDescriptor /FontName /Test /Flags 4 /FontBBox [0 0 1000 1000] >>");
  int cid = b.add("<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Test /CIDSystemInfo << /Registry (Adobe) "
                  "/Ordering (Identity) /Supplement 0 >> /FontDescriptor " + std::to_string(descriptor) +
                  " 0 R /DW 1000 /W " + w + " >>");
  int cmap = b.add_stream("", "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
                              "1 begincodespacerange <0000> <FFFF> endcodespacerange\n" +
                                  to_unicode + "\nendcmap end end");
  int type0 = b.add("<< /Type /Font /Subtype /Type0 /BaseFont /Test /Encoding /Identity-H /DescendantFonts [" +
                    std::to_string(cid) + " 0 R] /ToUnicode " + std::to_string(cmap) + " 0 R >>");
  std::string text = page_text(one_page(b, content, "/F1 " + std::to_string(courier) + " 0 R /F2 " +
                                                        std::to_string(type0) + " 0 R"));
  return text.substr(std::min(text.find_first_not_of('\n'), text.size()));
}

TEST(PdfTextOutput, LigaturesAreWrittenAsTheirLetters) {
  const char* map = "4 beginbfchar <0001> <FB01> <0002> <FB04> <0003> <00640065> <0004> <006E006900740069006F006E> endbfchar";
  EXPECT_EQ(two_font_page("BT /F2 10 Tf 72 700 Td <000300010004> Tj ET", map), "definition");
  EXPECT_EQ(two_font_page("BT /F2 10 Tf 72 700 Td <0002> Tj ET", map), "ffl");
}

TEST(PdfTextOutput, SpacingAccentsJoinTheLetterTheyAreDrawnOver) {
  struct Case {
    const char* content;
    const char* expected;
  };
  // WinAnsi: A8 diaeresis, B4 acute, B8 cedilla, 88 circumflex.
  const Case cases[] = {
      // The accent first, then back over it to the letter (as TeX sets \"o).
      {"BT /F1 10 Tf 72 700 Td [(Schr) (\\250) 600 (oder)] TJ ET", "Schr\u00F6der"},
      {"BT /F1 10 Tf 72 700 Td [(Fran) (\\270) 600 (cois)] TJ ET", "Fran\u00E7ois"},
      {"BT /F1 10 Tf 72 700 Td [(caf) (\\264) 600 (e)] TJ ET", "caf\u00E9"},
      // The letter first, then back to draw the accent over it.
      {"BT /F1 10 Tf 72 700 Td [(ro) 600 (\\210) (le)] TJ ET", "r\u00F4le"},
      // A capital at the start of a word: the space before the word stays.
      {"BT /F1 10 Tf 72 700 Td [(a) -1000 (\\264) 600 (Ecole)] TJ ET", "a \u00C9cole"},
      // An accent over a letter that has no composed form keeps the combining mark.
      {"BT /F1 10 Tf 72 700 Td [(\\250) 600 (w\\250) 600 (q)] TJ ET", "\u1E85q\u0308"},
      // Not over a letter: the spacing accent stays as it is.
      {"BT /F1 10 Tf 72 700 Td [(a) -1000 (\\250) -1000 (b)] TJ ET", "a \u00A8 b"},
      {"BT /F1 10 Tf 72 700 Td [(1) (\\250) 600 (2)] TJ ET", "1\u00A82"},
  };
  for (const auto& c : cases) EXPECT_EQ(two_font_page(c.content), c.expected) << c.content;
}

TEST(PdfTextOutput, ControlCharactersNeverReachTheText) {
  // 0001 and 0002 map to U+0001 (as a browser's print of Korean text does), 0003 to U+0000.
  const std::string map =
      "6 beginbfchar <0010> <AC00> <0011> <B098> <0001> <0001> <0002> <0001> <0003> <0000> <0020> <0020> endbfchar";
  struct Case {
    const char* w;
    const char* shown;
    const char* expected;
  };
  const Case cases[] = {
      // The font's own space (0020) is 300 wide: a control glyph as wide is a space, a narrow
      // one (100) is dropped, and so is a zero-width one.
      {"[16 [1000 1000] 1 [300 100 0] 32 [300]]", "0010000100110002001000030011", "\uAC00 \uB098\uAC00\uB098"},
      // Without a space in the font, a control glyph whose advance is a word gap is a space.
      {"[16 [1000 1000] 1 [250 50]]", "00100001001100020010", "\uAC00 \uB098\uAC00"},
  };
  for (const auto& c : cases) {
    std::string map_without_space = map;
    if (std::string(c.w).find(" 32 ") == std::string::npos) {
      map_without_space = "5 beginbfchar <0010> <AC00> <0011> <B098> <0001> <0001> <0002> <0001> <0003> <0000> endbfchar";
    }
    EXPECT_EQ(two_font_page(std::string("BT /F2 10 Tf 72 700 Td <") + c.shown + "> Tj ET", map_without_space, c.w),
              c.expected)
        << c.w;
  }
  // Control codes of a simple font's encoding are dropped as well.
  EXPECT_EQ(two_font_page("BT /F1 10 Tf 72 700 Td <410142> Tj ET"), "AB");
}

TEST(PdfTextOutput, ReadingOrderJumpingBackOnALineIsAWordBreak) {
  struct Case {
    const char* content;
    const char* expected;
  };
  const Case cases[] = {
      // A margin line number drawn after its line, at the left margin.
      {"BT /F1 10 Tf 72 700 Td (equations) Tj /F1 7 Tf -40 0 Td (6) Tj ET", "equations 6"},
      // One drawn at the right margin before the text of its line.
      {"BT /F1 7 Tf 500 700 Td (4) Tj /F1 10 Tf -428 0 Td (Required) Tj ET", "4 Required"},
      // Kerning back less than a size stays inside the word: a logo, a raised exponent.
      {"BT /F1 10 Tf 72 700 Td (L) Tj 3 2 Td /F1 7 Tf (A) Tj 4 -2 Td /F1 10 Tf (TeX) Tj ET", "LATeX"},
      {"BT /F1 10 Tf 72 700 Td (10) Tj 12 4 Td /F1 7 Tf (3) Tj ET", "103"},
  };
  for (const auto& c : cases) EXPECT_EQ(two_font_page(c.content), c.expected) << c.content;
}

TEST(PdfTextOutput, RotatedAndMirroredTextGetsItsSpaces) {
  struct Case {
    const char* content;
    const char* expected;
  };
  const Case cases[] = {
      // A quarter turn either way (landscape slides), words apart by TJ adjustments only.
      {"BT /F1 10 Tf 0 -1 1 0 300 600 Tm [(Example) -300 (for) -300 (slides)] TJ ET", "Example for slides"},
      {"BT /F1 10 Tf 0 1 -1 0 300 100 Tm [(Example) -300 (for) -300 (slides)] TJ ET", "Example for slides"},
      // Mirrored by the page's matrix; the next line still breaks.
      {"1 0 0 -1 0 792 cm BT /F1 10 Tf 72 100 Td [(a) -300 (b)] TJ 0 -14 Td (c) Tj ET", "a b\nc"},
      // Kerning inside a rotated word adds no space.
      {"BT /F1 10 Tf 0 1 -1 0 300 100 Tm [(wo) -20 (rd)] TJ ET", "word"},
  };
  for (const auto& c : cases) EXPECT_EQ(two_font_page(c.content), c.expected) << c.content;
}

}  // namespace
}  // namespace sorvik::pdf_text::testing
