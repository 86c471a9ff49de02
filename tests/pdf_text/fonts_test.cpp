// Simple and Type 3 fonts: encodings, differences, standard-font metrics, ToUnicode maps and
// glyph names.
#include <gtest/gtest.h>

#include "pdf_text/encodings.h"
#include "pdf_text/to_unicode.h"
#include "test_helpers.h"

namespace sorvik::pdf_text::testing {
namespace {

// Text of one string shown with the given font dictionary (after the two leading breaks).
std::string shown(const std::string& font_dict, const std::string& string_operand,
                  const std::string& extra_objects_cmap = "") {
  PdfBuilder b;
  std::string dict = font_dict;
  if (!extra_objects_cmap.empty()) {
    int cmap = b.add_stream("", to_unicode_cmap(extra_objects_cmap));
    dict.insert(dict.size() - 2, " /ToUnicode " + std::to_string(cmap) + " 0 R ");
  }
  int font = b.add(dict);
  std::string text =
      page_text(one_page(b, "BT /F1 12 Tf 72 700 Td " + string_operand + " Tj ET", "/F1 " + std::to_string(font) + " 0 R"));
  return text.starts_with("\n\n") ? text.substr(2) : text;
}

TEST(PdfSimpleFonts, EncodingsAndDifferences) {
  struct Case {
    const char* font;
    const char* str;
    const char* expected;
  };
  const Case cases[] = {
      // Standard font without Encoding or Widths: its built-in encoding (0x27 quoteright).
      {"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>", "(it's)", "it\u2019s"},
      // With Widths the built-in encoding is not taken: PDFDocEncoding gives the apostrophe.
      {"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 39 /LastChar 39 /Widths [200] >>", "(')", "'"},
      // TrueType without Encoding: WinAnsi.
      {"<< /Type /Font /Subtype /TrueType /BaseFont /Arial >>", "<807F>", "\u20AC\u2022"},
      // StandardEncoding by name reads like the other named encodings.
      {"<< /Type /Font /Subtype /Type1 /BaseFont /X /Encoding /StandardEncoding >>", "<6041>", "\u2018A"},
      // Differences over WinAnsi; a uniXXXX name is read as its code point.
      {"<< /Type /Font /Subtype /Type1 /BaseFont /X /Encoding << /BaseEncoding /WinAnsiEncoding "
       "/Differences [65 /B /C /uni0416 /bogus] >> >>",
       "(ABCDE)", "BC\u0416DE"},
      // Differences only: the rest through PDFDocEncoding.
      {"<< /Type /Font /Subtype /Type1 /BaseFont /X /Encoding << /Differences [65 /Alpha] >> >>", "<4118>",
       "\u0391\u02D8"},
      // Ligature names are written out as their letters; TeX glyph names.
      {"<< /Type /Font /Subtype /Type1 /BaseFont /X /Encoding << /Differences [1 /fi /ffi /visiblespace] >> >>",
       "<010203>", "fiffi\u2423"},
      // Unknown encoding names do not lose the text.
      {"<< /Type /Font /Subtype /Type1 /BaseFont /X /Encoding /NoSuchEncoding >>", "(plain)", "plain"},
      // Symbol's built-in encoding.
      {"<< /Type /Font /Subtype /Type1 /BaseFont /Symbol >>", "(a)", "\u03B1"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.font, c.str), c.expected) << c.font;
}

TEST(PdfSimpleFonts, ToUnicodeWinsAndFallsBackToEncoding) {
  const char* font = "<< /Type /Font /Subtype /Type1 /BaseFont /X /Encoding /WinAnsiEncoding >>";
  EXPECT_EQ(shown(font, "(AB)", "1 beginbfchar <41> <00410042> endbfchar"), "ABB");
  // An unreadable map is no map: the encoding still gives the text.
  EXPECT_EQ(shown(font, "(AB)", "3 beginbfchar <41> <0058> endbfchar"), "AB");
  // A code missing from the map and no encoding: PDFDocEncoding, not a failure.
  EXPECT_EQ(shown("<< /Type /Font /Subtype /Type1 /BaseFont /X >>", "(AB)", "1 beginbfchar <41> <0058> endbfchar"), "XB");
}

TEST(PdfSimpleFonts, WidthsDecideSpacing) {
  // Courier: every glyph 600 wide. Two strings placed exactly where the first ends: no space.
  PdfBuilder b;
  int font = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>");
  std::string pdf = one_page(b, "BT /F1 10 Tf 72 700 Td (ab) Tj 12 0 Td (cd) Tj 14 0 Td (ef) Tj ET",
                             "/F1 " + std::to_string(font) + " 0 R");
  // "ab" is 12 wide: "cd" starts at its end; "ef" starts 2 units after "cd" ends (> 0.1 * 10).
  EXPECT_EQ(page_text(pdf), "\n\nabcd ef");
}

TEST(PdfType3Fonts, EncodingDifferencesAndFontMatrix) {
  const char* font =
      "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1 1] /FontMatrix [0.01 0 0 0.01 0 0] /CharProcs << >> "
      "/Encoding << /Type /Encoding /Differences [65 /Alpha /bogusname /Gamma] >> /FirstChar 65 /LastChar 67 "
      "/Widths [50 50 50] >>";
  EXPECT_EQ(shown(font, "(ABC)"), "\u0391B\u0393");
}

TEST(ToUnicodeMaps, BlocksAndDestinations) {
  struct Case {
    const char* blocks;
    std::uint32_t code;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"1 beginbfchar <41> <00410042> endbfchar", 0x41, "AB"},
      {"1 beginbfrange <20> <22> <0041> endbfrange", 0x22, "C"},
      {"1 beginbfrange <00> <02> <FFFF> endbfrange", 0x01, std::string("\0", 1)},
      {"1 beginbfrange <01> <02> <D835DC00> endbfrange", 0x02, "\U0001D401"},
      {"1 beginbfrange <10> <11> [<0041> <0042>] endbfrange", 0x11, "B"},
      {"1 beginbfchar <41> <D800> endbfchar", 0x41, std::nullopt},
      {"1 beginbfchar <41> <> endbfchar", 0x41, ""},
      // Damaged destinations leave only their own code unmapped.
      {"2 beginbfchar <41> <D8000041> <42> <0042> endbfchar", 0x41, std::nullopt},
      {"2 beginbfchar <41> <004100> <42> <0042> endbfchar", 0x42, "B"},
      {"1 beginbfchar <0102030405> <0041> endbfchar", 0x02030405, "A"},
      {"1 beginbfchar <41> <0041> endbfchar 1 beginbfrange <41> <41> <0042> endbfrange", 0x41, "B"},
  };
  for (const auto& c : cases) {
    auto map = parse_to_unicode(to_unicode_cmap(c.blocks));
    auto it = map.find(c.code);
    if (c.text) {
      ASSERT_NE(it, map.end()) << c.blocks;
      EXPECT_EQ(it->second, *c.text) << c.blocks;
    } else {
      EXPECT_EQ(it, map.end()) << c.blocks;
    }
  }
}

TEST(ToUnicodeMaps, MalformedBlocksAreRejected) {
  const char* bad[] = {
      "1 beginbfrange <10> <11> [<0041> <0042> <0043>] endbfrange",  // wrong array length
      "1 beginbfrange <10> <11> <004100> endbfrange",                // 3-byte destination
      "2 beginbfchar <41> <0041> endbfchar",                         // count beyond the pairs
  };
  for (const char* blocks : bad) EXPECT_THROW(parse_to_unicode(to_unicode_cmap(blocks)), Abort) << blocks;
}

TEST(GlyphNames, Lookups) {
  EXPECT_EQ(lookup_glyph_name("A"), 0x0041);
  EXPECT_EQ(lookup_glyph_name("f_f_i"), 0xFB03);
  EXPECT_EQ(lookup_glyph_name("controlNULL"), 0x0000);
  EXPECT_EQ(lookup_glyph_name("a1"), std::nullopt);
  EXPECT_EQ(lookup_glyph_name("uni0041"), std::nullopt);
  EXPECT_EQ(glyph_name_code_point("uni0041"), U'A');
  EXPECT_EQ(lookup_dingbat_name("a1"), 0x2701);
  EXPECT_EQ(lookup_dingbat_name("a100"), 0x275E);
  EXPECT_EQ(lookup_dingbat_name("space"), 0x0020);
  EXPECT_EQ(lookup_dingbat_name("a0"), std::nullopt);
}

}  // namespace
}  // namespace sorvik::pdf_text::testing
