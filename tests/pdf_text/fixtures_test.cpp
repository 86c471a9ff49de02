// Real documents made by TeX, Ghostscript and LuaTeX (tests/fixtures/pdf/make-fixtures.sh):
// our words must agree with the committed words of pdftotext at least as well as measured.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bench/pdf_quality/word_agreement.h"
#include "test_helpers.h"

namespace sorvik::pdf_text::testing {
namespace {

std::string read_fixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(SORVIK_FIXTURES) / "pdf" / name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(PdfFixtures, WordsAgreeWithTheReference) {
  struct Case {
    const char* name;
    double floor;  // measured agreement, rounded down
  };
  const Case cases[] = {
      {"tex-type1", 0.99},                 // ligatures and accents drawn as glyphs of their own
      {"tex-type3", 0.70},                 // bitmap fonts without glyph names for ligatures
      {"gs-fonts", 0.99},
      {"ko-identity", 0.99},               // Identity-H with ToUnicode
      {"ko-identity-no-tounicode", 0.99},  // Identity-H, text from the TrueType program's cmap
  };
  for (const auto& c : cases) {
    std::string pdf = read_fixture(std::string(c.name) + ".pdf");
    ASSERT_FALSE(pdf.empty()) << c.name;
    std::string ours = extract_ok(pdf);
    double agreement = pdf_quality::word_agreement(ours, read_fixture(std::string(c.name) + ".txt"));
    EXPECT_GE(agreement, c.floor) << c.name << "\n" << ours;
  }
}

TEST(PdfFixtures, KoreanWordsArePresent) {
  for (const char* name : {"ko-identity.pdf", "ko-identity-no-tounicode.pdf"}) {
    std::string ours = extract_ok(read_fixture(name));
    for (const char* word : {"한글", "대한민국", "서울", "한국어", "English"})
      EXPECT_NE(ours.find(word), std::string::npos) << name << " lacks " << word;
  }
}

}  // namespace
}  // namespace sorvik::pdf_text::testing
