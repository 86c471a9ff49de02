// Type 0 fonts: Identity with and without ToUnicode, the Korean named CMaps, other CJK
// CMaps, embedded CMaps and CID widths.
#include <gtest/gtest.h>

#include "test_helpers.h"

namespace sorvik::pdf_text::testing {
namespace {

std::string type0_text(const std::string& encoding, const std::string& bytes, const std::string& to_unicode = "",
                       const std::string& ordering = "Korea1", const std::string& content_suffix = "") {
  PdfBuilder b;
  int descriptor = b.add("<< /Type /FontDescriptor /FontName /Test /Flags 4 /FontBBox [0 0 1000 1000] /ItalicAngle 0 "
                         "/Ascent 800 /Descent -200 /CapHeight 700 /StemV 80 >>");
  int cid = b.add("<< /Type /Font /Subtype /CIDFontType0 /BaseFont /Test /CIDSystemInfo << /Registry (Adobe) "
                  "/Ordering (" + ordering + ") /Supplement 0 >> /FontDescriptor " + std::to_string(descriptor) +
                  " 0 R /DW 1000 /W [1 [500 600] 10 20 300] >>");
  std::string extra;
  if (!to_unicode.empty()) {
    int cmap = b.add_stream("", "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
                                "1 begincodespacerange <0000> <FFFF> endcodespacerange\n" +
                                    to_unicode + "\nendcmap end end");
    extra = " /ToUnicode " + std::to_string(cmap) + " 0 R";
  }
  int font = b.add("<< /Type /Font /Subtype /Type0 /BaseFont /Test /Encoding " + encoding +
                   " /DescendantFonts [" + std::to_string(cid) + " 0 R]" + extra + " >>");
  std::string text = page_text(one_page(b, "BT /F1 10 Tf 72 700 Td <" + hex(bytes) + "> Tj " + content_suffix + " ET",
                                         "/F1 " + std::to_string(font) + " 0 R"));
  return text.substr(std::min(text.find_first_not_of('\n'), text.size()));
}

TEST(PdfType0Fonts, KoreanNamedCmapsDecodeWithoutData) {
  struct Case {
    const char* encoding;
    std::string bytes;
    const char* expected;
  };
  const Case cases[] = {
      {"/KSC-EUC-H", "\xB0\xA1\x41", "\uAC00A"},
      {"/KSC-EUC-V", "\xC7\xD1\xB1\xDB", "\uD55C\uAE00"},
      {"/KSC-EUC-H", std::string("\x41\x81\x00", 3), "A"},         // 81 00 matches no range: the string ends
      {"/KSCms-UHC-H", "\x81\x41", "\uAC02"},                       // only in the extended code page
      {"/KSCms-UHC-HW-H", "\xC9\x20\x41", "A"},                     // malformed pair: empty text, then A
      {"/UniKS-UCS2-H", std::string("\xD8\x00\x00\x41\x00", 5), "A"},  // surrogate gives nothing; odd byte ends
      {"/UniKS-UTF16-H", std::string("\xD8\x3D\xDE\x00", 4), "\U0001F600"},
      {"/UniKS-UTF16-V", std::string("\xD8\x3D\x00\x41", 4), "A"},  // unpaired high unit dropped
  };
  for (const auto& c : cases) EXPECT_EQ(type0_text(c.encoding, c.bytes), c.expected) << c.encoding;
}

TEST(PdfType0Fonts, IdentityTextComesFromToUnicodeOrTheCollection) {
  // With ToUnicode: Korean text from the map.
  EXPECT_EQ(type0_text("/Identity-H", std::string("\x00\x01\x00\x02", 4),
                       "1 beginbfrange <0001> <0002> [<D55C> <AE00>] endbfrange"),
            "\uD55C\uAE00");
  // Without ToUnicode, an Adobe-Korea1 font: CIDs through the collection (CID 1 is the space,
  // 1086 is U+AC00).
  EXPECT_EQ(type0_text("/Identity-H", std::string("\x04\x3E", 2)), "\uAC00");
  // Without ToUnicode and without a known collection: no text, no failure.
  EXPECT_EQ(type0_text("/Identity-H", std::string("\x04\x3E", 2), "", "Identity"), "");
}

TEST(PdfType0Fonts, OtherCjkCmapsDoNotLoseTheDocument) {
  EXPECT_EQ(type0_text("/UniJIS-UCS2-H", std::string("\x30\x42", 2), "", "Japan1"), "\u3042");
  EXPECT_EQ(type0_text("/UniGB-UTF16-H", std::string("\x4E\x2D", 2), "", "GB1"), "\u4E2D");
  // A legacy CMap we do not decode: two-byte codes, text from ToUnicode.
  EXPECT_EQ(type0_text("/90ms-RKSJ-H", std::string("\x82\xA0", 2), "1 beginbfchar <82A0> <3042> endbfchar", "Japan1"),
            "\u3042");
}

TEST(PdfType0Fonts, CidWidthsDriveSpacing) {
  // W [1 [500 600] 10 20 300]: CID 1 is 500 wide (5 units at size 10); the next string
  // 6 units on gets a space, 5 units on does not.
  std::string near = type0_text("/Identity-H", std::string("\x00\x01", 2), "1 beginbfchar <0001> <0041> endbfchar",
                                "Identity", "5 0 Td <0001> Tj");
  EXPECT_EQ(near, "AA");
  std::string far = type0_text("/Identity-H", std::string("\x00\x01", 2), "1 beginbfchar <0001> <0041> endbfchar",
                               "Identity", "6.5 0 Td <0001> Tj");
  EXPECT_EQ(far, "A A");
}

TEST(PdfType0Fonts, EmbeddedCmapMapsCodesToCids) {
  PdfBuilder b;
  int descriptor = b.add("<< /Type /FontDescriptor /FontName /Test /Flags 4 >>");
  int cid = b.add("<< /Type /Font /Subtype /CIDFontType0 /BaseFont /Test /CIDSystemInfo << /Registry (Adobe) "
                  "/Ordering (Identity) /Supplement 0 >> /FontDescriptor " + std::to_string(descriptor) + " 0 R >>");
  int cmap = b.add_stream("/Type /CMap /CMapName /Test",
                          "1 begincodespacerange <0000> <FFFF> endcodespacerange\n"
                          "2 begincidrange <0000> <00FF> 0 <0100> <01FF> 1000 endcidrange");
  int tu = b.add_stream("", "1 beginbfchar <03E8> <0058> endbfchar 1 beginbfchar <0041> <0041> endbfchar");
  int font = b.add("<< /Type /Font /Subtype /Type0 /BaseFont /Test /Encoding " + std::to_string(cmap) +
                   " 0 R /DescendantFonts [" + std::to_string(cid) + " 0 R] /ToUnicode " + std::to_string(tu) + " 0 R >>");
  std::string text = page_text(
      one_page(b, "BT /F1 10 Tf 72 700 Td <00410100> Tj ET", "/F1 " + std::to_string(font) + " 0 R"));
  EXPECT_EQ(text, "\n\nAX");  // 0100 is CID 1000, which ToUnicode names X
}

}  // namespace
}  // namespace sorvik::pdf_text::testing
