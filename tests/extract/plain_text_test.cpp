// Plain-text decoding (UTF-8, byte-order marks, EUC-KR / code page 949, UTF-16) and the
// dispatch of extract_text by extension.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "extract/decode.h"
#include "extract/extract.h"
#include "support/testing.h"

namespace sorvik::extract {
namespace {

using sorvik::testing::TempDir;
using sorvik::testing::write_file;

// Checks the exact bytes that decode_plain_text and decode_utf8 return for fixed inputs, then what
// extract_text returns for files in a temporary directory and for a PDF fixture. An extract_text
// result has three outcomes: an error, a success without text, and a success with text, which may
// be empty. The tests therefore assert the outer result before looking inside it. In the decoding
// table, the label serves only to name the failing row.
struct DecodeCase {
  const char* label;
  std::string bytes;
  std::string text;
};

TEST(PlainText, DecodingRules) {
  const std::string fffd = "\xEF\xBF\xBD";
  // Both UTF-16 rows contain a zero byte, so they pass the length 6 explicitly; built from the
  // bare literal, the string would end at that zero. Literals such as "\xBF" "caf" are split
  // because a hex escape would otherwise swallow the letters c, a and f as further digits.
  const std::vector<DecodeCase> cases = {
      {"empty", "", ""},
      {"mark only", "\xEF\xBB\xBF", ""},
      {"mark then UTF-8", "\xEF\xBB\xBF" "caf\xC3\xA9", "caf\xC3\xA9"},
      {"mark then bad bytes: EUC-KR not tried", "\xEF\xBB\xBF\xC7\xD1", fffd + fffd},
      {"valid UTF-8 unchanged, CRLF kept", "a\r\n\xED\x95\x9C ", "a\r\n\xED\x95\x9C "},
      {"EUC-KR", "\xC7\xD1\xB1\xDB abc", "\xED\x95\x9C\xEA\xB8\x80 abc"},          // 한글 abc
      {"code page 949 extension", "\x8C\x63", "\xEB\x98\xA0"},                      // 똠
      {"UTF-16LE with mark", std::string("\xFF\xFE" "A\0\x5C\xD5", 6), "A\xED\x95\x9C"},
      {"UTF-16BE with mark", std::string("\xFE\xFF\0A\xD5\x5C", 6), "A\xED\x95\x9C"},
      {"Latin-1 ending in E9", "caf\xE9", "caf" + fffd},
      {"lone 0x80 is not EUC-KR", "a\x80z", "a" + fffd + "z"},
      {"EUC-KR lead with ASCII trail", "\xC7" "A", fffd + "A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_plain_text(c.bytes), c.text) << c.label;
  }
}

TEST(PlainText, Utf8ReplacementFollowsMaximalSubparts) {
  // An overlong lead, a surrogate and a truncated sequence: one U+FFFD per maximal subpart.
  const Decoded d = decode_utf8("\xC0\x80|\xED\xA0\x80|\xE2\x82");
  const std::string r = "\xEF\xBF\xBD";
  // C0 and 80 give one mark each. A0 cannot follow ED, so ED, A0 and 80 give three. E2 82 is a
  // valid start cut short and gives a single mark.
  EXPECT_EQ(d.text, r + r + "|" + r + r + r + "|" + r);
  EXPECT_TRUE(d.malformed);
}

TEST(ExtractText, DispatchesOnTheLoweredExtensionOnly) {
  TempDir dir;
  write_file(dir / "notes.TXT", "hello");
  write_file(dir / "empty.md", "");
  auto notes = extract_text(dir / "notes.TXT");
  ASSERT_TRUE(notes && *notes);
  EXPECT_EQ(**notes, "hello");
  auto empty = extract_text(dir / "empty.md");
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(**empty, "");
  // Unhandled names give no text without being opened: none of these files exists.
  for (const char* name : {"report.docm", "a.text", "README", "archive.zip", ".csv"}) {
    auto r = extract_text(dir / name);
    ASSERT_TRUE(r) << name;
    // An attempt to open one of these would give an Io error, as missing.csv does below, so
    // success without text shows that the name alone decided.
    EXPECT_FALSE(*r) << name;
  }
  // A FIFO or a folder under a text name is refused at once instead of blocking the parser.
  ASSERT_EQ(::mkfifo((dir / "pipe.txt").c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here: a regression
  // would hang this test, not fail it.
  ASSERT_EQ(::mkfifo((dir / "pipe.docx").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder.md");
  for (const char* name : {"pipe.txt", "folder.md", "pipe.docx"}) {
    auto r = extract_text(dir / name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind(), AppError::Kind::Io) << name;
  }
  auto missing = extract_text(dir / "missing.csv");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), AppError::Kind::Io);
  EXPECT_TRUE(missing.error().text().starts_with("io: "));
}

TEST(ExtractText, PdfGoesThroughThePdfExtractor) {
  const auto path = std::filesystem::path(SORVIK_FIXTURES) / "pdf" / "ko-identity.pdf";
  ASSERT_TRUE(std::filesystem::exists(path)) << "PDF fixture missing";
  auto r = extract_text(path);
  // The error is read only when r holds one; a success without text fails here with an empty
  // message.
  ASSERT_TRUE(r && *r) << (r ? "" : r.error().text());
  EXPECT_NE((*r)->find("\xEB\x8C\x80\xED\x95\x9C\xEB\xAF\xBC\xEA\xB5\xAD"), std::string::npos) << **r;  // 대한민국
}

TEST(ExtractText, UnreadablePdfIsAnErrorWithTheExtractorPrefix) {
  TempDir dir;
  write_file(dir / "bad.pdf", "this is not a PDF at all");
  auto r = extract_text(dir / "bad.pdf");
  ASSERT_FALSE(r);
  // Msg, unlike the Io of the unreadable paths above, marks a file whose content was rejected.
  EXPECT_EQ(r.error().kind(), AppError::Kind::Msg);
  EXPECT_TRUE(r.error().text().starts_with("folioscan: ")) << r.error().text();
}

}  // namespace
}  // namespace sorvik::extract
