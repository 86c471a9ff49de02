// Small hostile inputs whose cost must stay bounded: CID width ranges, TrueType cmaps with
// overlapping segments shared by several fonts, compact font programs with negative values,
// ToUnicode ranges, and a caller's stop request.
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "pdf_text/font_programs.h"
#include "pdf_text/to_unicode.h"
#include "test_helpers.h"

namespace sorvik::pdf_text::testing {
namespace {

using namespace std::chrono_literals;

// Extracts on a thread of its own and asks it to stop once it has used `budget` of CPU time:
// an input that costs more than that fails with the Limit failure "extraction stopped".
std::expected<std::string, Failure> extract_within(const std::string& pdf, std::chrono::nanoseconds budget) {
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  std::expected<std::string, Failure> result = std::unexpected(Failure{});
  Limits limits;
  limits.cancel = &stop;
  std::thread worker([&] {
    result = extract_pdf_text(as_bytes(pdf), limits);
    done = true;
  });
  clockid_t clock;
  pthread_getcpuclockid(worker.native_handle(), &clock);
  while (!done) {
    timespec ts{};
    if (clock_gettime(clock, &ts) == 0 && std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec) > budget)
      stop = true;
    std::this_thread::sleep_for(5ms);
  }
  worker.join();
  return result;
}

std::string deflate(const std::string& data) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size());
  out.resize(size);
  return out;
}

void put16(std::string& s, unsigned v) {
  s += static_cast<char>((v >> 8) & 0xFF);
  s += static_cast<char>(v & 0xFF);
}
void put32(std::string& s, unsigned v) {
  put16(s, v >> 16);
  put16(s, v & 0xFFFF);
}

// Identity-H fonts /F1.. /Fn without ToUnicode, sharing one descriptor and its FontFile2, or
// with the given W array; the page shows `content`.
std::string identity_fonts_page(const std::string& content, int fonts, const std::string& w,
                                const std::string& font_file = "", const std::string& to_unicode = "") {
  PdfBuilder b;
  std::string file_entry;
  if (!font_file.empty()) {
    int file = b.add_stream("/Filter /FlateDecode", deflate(font_file));
    file_entry = " /FontFile2 " + std::to_string(file) + " 0 R";
  }
  int descriptor = b.add("<< /Type /FontDescriptor /FontName /Test /Flags 4 /FontBBox [0 0 1000 1000]" + file_entry + " >>");
  std::string tu;
  if (!to_unicode.empty()) {
    int cmap = b.add_stream("", "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
                                "1 begincodespacerange <0000> <FFFF> endcodespacerange\n" +
                                    to_unicode + "\nendcmap end end");
    tu = " /ToUnicode " + std::to_string(cmap) + " 0 R";
  }
  std::string resources;
  for (int i = 1; i <= fonts; ++i) {
    int cid = b.add("<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Test /CIDSystemInfo << /Registry (Adobe) "
                    "/Ordering (Identity) /Supplement 0 >> /FontDescriptor " + std::to_string(descriptor) +
                    " 0 R /DW 1000 /W " + w + " >>");
    int font = b.add("<< /Type /Font /Subtype /Type0 /BaseFont /Test /Encoding /Identity-H /DescendantFonts [" +
                     std::to_string(cid) + " 0 R]" + tu + " >>");
    resources += "/F" + std::to_string(i) + " " + std::to_string(font) + " 0 R ";
  }
  return one_page(b, content, resources);
}

std::string strip_leading_breaks(std::string text) {
  text.erase(0, std::min(text.find_first_not_of('\n'), text.size()));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(PdfBounds, CidWidthRangesStayRanges) {
  // 'a' (CID 1) is drawn, then 'b' 20 units further: a space between them unless 'a' is at
  // least 2 units wide at size 10 (width 2000 or more) and so reaches past that point.
  const std::string map = "2 beginbfchar <0001> <0061> <0002> <0062> endbfchar";
  const std::string content = "BT /F1 10 Tf 72 700 Td <0001> Tj 20 0 Td <0002> Tj ET";
  std::string many_ranges;
  for (unsigned k = 0; k < 1000; ++k)
    many_ranges += std::to_string(k * 65536u + 2) + " " + std::to_string(k * 65536u + 65537) + " 1000 ";
  struct Case {
    std::string w;
    const char* expected;
  };
  const Case cases[] = {
      {"[]", "a b"},
      {"[0 4294967295 3000]", "ab"},       // one range over every CID
      {"[1 [3000] 1 1 1000]", "a b"},      // a later range replaces an earlier entry
      {"[0 10 3000 1 [1000]]", "a b"},     // and a later entry part of an earlier range
      {"[0 10 1000 5 6 3000]", "a b"},     // the parts of a range outside a later one stay
      {"[0 0 1000 1 1 3000 2 9 1000]", "ab"},
      {"[-5 10 3000]", "a b"},             // a negative CID is damage: nothing is read
      {"[" + many_ranges + "1 1 3000]", "ab"},  // 65 million CIDs in 22 KB of ranges
  };
  for (const auto& c : cases) {
    auto text = extract_within(identity_fonts_page(content, 1, c.w, "", map), 10s);
    ASSERT_TRUE(text) << c.w.substr(0, 40) << ": " << text.error().text();
    EXPECT_EQ(strip_leading_breaks(*text), c.expected) << c.w.substr(0, 40);
  }
}

// A TrueType program with only a cmap table: a format-4 subtable whose first segment maps 'A'
// and 'B' to glyphs 1 and 2, followed by `overlapping` segments over the whole code space.
std::string truetype_with_cmap(unsigned overlapping) {
  const unsigned segs = overlapping + 2;  // + the first one and the closing 0xFFFF
  std::string sub;
  put16(sub, 4);
  put16(sub, 0);  // length: too small to hold this many segments, and not read
  put16(sub, 0);
  put16(sub, segs * 2);
  put16(sub, 0), put16(sub, 0), put16(sub, 0);
  std::string ends, starts, deltas, offsets;
  auto segment = [&](unsigned start, unsigned end, unsigned delta) {
    put16(ends, end), put16(starts, start), put16(deltas, delta), put16(offsets, 0);
  };
  segment(0x41, 0x42, (1u - 0x41u) & 0xFFFF);
  for (unsigned i = 0; i < overlapping; ++i) segment(0, 0xFFFE, 7);
  segment(0xFFFF, 0xFFFF, 1);
  sub += ends;
  put16(sub, 0);
  sub += starts + deltas + offsets;
  std::string cmap;
  put16(cmap, 0), put16(cmap, 1);
  put16(cmap, 3), put16(cmap, 1), put32(cmap, 12);
  cmap += sub;
  std::string font;
  put32(font, 0x00010000), put16(font, 1), put16(font, 0), put16(font, 0), put16(font, 0);
  font += "cmap";
  put32(font, 0), put32(font, 28), put32(font, static_cast<unsigned>(cmap.size()));
  return font + cmap;
}

TEST(PdfBounds, TrueTypeCmapIsReadOnceAndSharedByItsFonts) {
  // Three fonts share a program whose 32,765 overlapping segments each span the code space;
  // every segment after the first is out of order and is skipped.
  const std::string content =
      "BT /F1 10 Tf 72 700 Td <00010002> Tj /F2 10 Tf 0 -14 Td <00010002> Tj /F3 10 Tf 0 -14 Td <00010002> Tj ET";
  auto text = extract_within(identity_fonts_page(content, 3, "[]", truetype_with_cmap(32765)), 10s);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(strip_leading_breaks(*text), "AB\nAB\nAB");

  auto map = read_truetype_glyph_unicodes(truetype_with_cmap(100));
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(1), U'A');
  EXPECT_EQ(map.at(2), U'B');
}

// A compact font program: header, Name INDEX, a Top DICT given as operand bytes, an empty
// String INDEX and, where the Top DICT points, a CharStrings INDEX of two glyphs.
std::string cff_program(const std::string& top_dict_operators) {
  std::string out("\x01\x00\x04\x01", 4);
  out += std::string("\x00\x01\x01\x01\x02", 5) + "A";  // Name INDEX: "A"
  std::string top = top_dict_operators;
  out += std::string("\x00\x01\x01\x01", 4) + static_cast<char>(1 + top.size()) + top;  // Top DICT INDEX
  out += std::string("\x00\x00", 2);  // String INDEX: empty
  return out;
}

TEST(PdfBounds, CompactFontProgramsRefuseNegativeOffsets) {
  // Offsets are written as 16-bit integers (operator byte 28); CharStrings is key 17,
  // charset 15, Encoding 16.
  auto int16 = [](int v) { return std::string{'\x1c', static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)}; };
  // Builds the program with its CharStrings right after the String INDEX; `rest` follows the
  // CharStrings operator in the Top DICT.
  auto program_with = [&](int charstrings_at, const std::string& rest) {
    if (charstrings_at == 0) charstrings_at = static_cast<int>(cff_program(int16(0) + "\x11" + rest).size());
    std::string program = cff_program(int16(charstrings_at) + "\x11" + rest);
    program += std::string("\x00\x02\x01\x01\x02\x03", 6) + "\x0e\x0e";  // two glyphs (endchar)
    return program;
  };
  // The valid program: glyph 1 is SID 1 ("space") through the predefined charset, code 32.
  auto good = read_cff_encoding(program_with(0, ""));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->at(32), "space");
  EXPECT_FALSE(read_cff_encoding(program_with(-100, "")));            // CharStrings
  EXPECT_FALSE(read_cff_encoding(program_with(0, int16(-3) + "\x0f")));  // charset
  EXPECT_FALSE(read_cff_encoding(program_with(0, int16(-7) + "\x10")));  // Encoding
}

TEST(PdfBounds, ToUnicodeRangesExpandBoundedly) {
  // 100 ranges of 65,536 four-byte codes in a few KB: a quarter of a million codes are mapped
  // (four two-byte code spaces), the rest passed over.
  std::string blocks = "100 beginbfrange\n";
  for (unsigned k = 0; k < 100; ++k) {
    char entry[64];
    std::snprintf(entry, sizeof entry, "<%04X0000> <%04XFFFF> <0041>\n", k, k);
    blocks += entry;
  }
  blocks += "endbfrange";
  auto map = parse_to_unicode(to_unicode_cmap(blocks));
  EXPECT_LE(map.size(), 1u << 18);
  EXPECT_EQ(map.at(0), "A");
  EXPECT_EQ(map.at(0x00030000), "A");   // the fourth range
  EXPECT_EQ(map.count(0x00040000), 0u);  // the fifth is passed over
}

TEST(PdfBounds, StopRequestEndsTheExtractionWhereItCounts) {
  std::string content = "BT /F1 12 Tf 72 700 Td ";
  for (int i = 0; i < 200000; ++i) content += "(x) Tj ";
  content += "ET";
  const std::string pdf = helvetica_page(content);
  std::atomic<bool> stop{true};
  Limits limits;
  limits.cancel = &stop;
  auto stopped = extract_pdf_text(as_bytes(pdf), limits);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, FailureKind::Limit);
  EXPECT_EQ(stopped.error().text(), "extraction stopped");
  stop = false;
  EXPECT_TRUE(extract_pdf_text(as_bytes(pdf), limits));
}

}  // namespace
}  // namespace sorvik::pdf_text::testing
