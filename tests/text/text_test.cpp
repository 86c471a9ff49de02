// Tests of the text functions: n-gram tables, case folding, NFC and bad UTF-8 input.
#include "text/text.h"
#include "text/utf8.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <string>
#include <thread>
#include <vector>

namespace sorvik::text {
namespace {

struct NgramCase {
  std::string input;
  std::string names;    // name_ngrams
  std::string content;  // cjk_bigrams
};

void check_ngrams(const std::vector<NgramCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(name_ngrams(c.input), c.names) << "name_ngrams of \"" << c.input << '"';
    EXPECT_EQ(cjk_bigrams(c.input), c.content) << "cjk_bigrams of \"" << c.input << '"';
  }
}

TEST(Ngrams, ReferenceExamples) {
  check_ngrams({
      {"Report 2024", "re ep po or rt 20 02 24", ""},
      {"업무결산보고.docx", "업무 무결 결산 산보 보고 do oc cx", "업무 무결 결산 산보 보고"},
      {"abc결산", "ab bc 결산", "결산"},
      {"2024abc", "20 02 24 4a ab bc", ""},
      {"カタカナtest", "カタ タカ カナ te es st", "カタ タカ カナ"},
      {"A", "a", ""},
      {"결", "결", "결"},
      {"a-b", "a b", ""},
  });
}

TEST(Ngrams, RunsAndSeparators) {
  check_ngrams({
      // Nothing to cut.
      {"", "", ""},
      {" -._/\\", "", ""},
      // One-code-point runs are kept whole, from either function.
      {"a b", "a b", ""},
      {"결 산", "결 산", "결 산"},
      // Hiragana and Katakana are one run; so are syllables and compatibility jamo.
      {"ひらカタ", "ひら らカ カタ", "ひら らカ カタ"},
      {"ㄱ가", "ㄱ가", "ㄱ가"},
      // Extension A is in the set (U+3400, U+4DBF); extension B (U+20000) separates.
      {"㐀䶿", "㐀䶿", "㐀䶿"},
      {"㐀𠀀一", "㐀 一", "㐀 一"},
      // Letters and digits outside ASCII separate runs and are dropped.
      {"café1", "ca af 1", ""},
      {"ΑΒγ x", "x", ""},
      {"１２ab", "ab", ""},
      // Script switch inside a word, both ways.
      {"결산Q4보고", "결산 q4 보고", "결산 보고"},
  });
}

TEST(Ngrams, InputIsComposedFirst) {
  check_ngrams({
      // Conjoining jamo compose into one syllable (U+1100 U+1161 -> U+AC00, with a final
      // consonant U+11A8 -> U+AC01), which then belongs to the run set.
      {"\u1100\u1161", "가", "가"},
      {"\u1100\u1161\u11A8\u1102\u1161", "각나", "각나"},
      // A lone conjoining jamo does not compose and separates the runs around it.
      {"가\u1100나", "가 나", "가 나"},
      // A decomposed accent makes é, which is not an ASCII letter.
      {"cafe\u0301s", "ca af s", ""},
  });
}

TEST(EmitNgrams, AppendsAndEmptiesTheRun) {
  std::string out = "x";
  std::u32string run = U"abc";
  emit_ngrams(run, out);
  EXPECT_EQ(out, "x ab bc");
  EXPECT_TRUE(run.empty());
  emit_ngrams(run, out);  // an empty run adds nothing, not even a space
  EXPECT_EQ(out, "x ab bc");
}

TEST(FoldText, LowerCaseMapping) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ABC", "abc"},
      {"Mixed_Case-09.TXT", "mixed_case-09.txt"},
      {"Ä", "ä"},
      {"A\u0308", "ä"},           // composed before it is lower-cased
      {"ΣΑΣ", "σας"},             // small sigma inside, final sigma at the end of the word
      {"ΣΑΣ ΣΑΣ", "σας σας"},
      {"İ", "i\u0307"},           // full mapping: one code point becomes two
      {"Straße", "straße"},       // no case folding: sharp s stays
      {"ＡＢ", "ａｂ"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(fold_text(in), want) << in;
}

TEST(FoldText, IgnoresTheProcessLocale) {
  const icu::Locale saved = icu::Locale::getDefault();
  UErrorCode ec = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("tr"), ec);
  ASSERT_TRUE(U_SUCCESS(ec));
  const std::string folded = fold_text("IÄ");  // Turkish rules would give dotless ı
  icu::Locale::setDefault(saved, ec);
  EXPECT_EQ(folded, "iä");
}

TEST(WhiteSpace, TrimKeepsInnerSpaceAndInvalidBytes) {
  EXPECT_EQ(trim_white_space("  a b \t"), "a b");
  EXPECT_EQ(trim_white_space("\u2003\u2003"), "");
  EXPECT_EQ(trim_white_space("\xff x"), "\xff x");
  EXPECT_EQ(trim_white_space("\u00a0x\u3000"), "x");
  EXPECT_EQ(code_point_count("a\u00e9\xff\u3000"), 4u);
}

TEST(Nfc, ComposesAndKeepsAscii) {
  EXPECT_EQ(nfc("plain ascii"), "plain ascii");
  EXPECT_EQ(nfc("cafe\u0301"), "café");
  EXPECT_EQ(nfc("\u1100\u1161"), "가");
  EXPECT_EQ(nfc("\uF900"), "\u8C48");  // compatibility ideograph has a canonical singleton
  EXPECT_EQ(nfc("ｶ"), "ｶ");            // NFC, not NFKC
}

TEST(BadUtf8, EachBadByteReadsAsReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"A\xFF", "a" + r},                     // invalid byte
      {"\x80Z", r + "z"},                     // stray continuation byte
      {"\xC3(", r + "("},                     // truncated two-byte sequence
      {"\xE2\x82x", r + r + "x"},             // truncated three-byte sequence, two bad bytes
      {"\xC0\xAF", r + r},                    // overlong "/"
      {"\xED\xA0\x80", r + r + r},            // encoded surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},    // above U+10FFFF
      {"e\xCC\x81\xFF", "é" + r},             // composition still applies around it
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(fold_text(in), want);
  EXPECT_EQ(nfc("\xC3(cafe\xCC\x81"), r + "(café");
  EXPECT_EQ(name_ngrams("ab\xFF" "cd결\x80산"), "ab cd 결 산");
  EXPECT_EQ(cjk_bigrams("결\xE2\x82산"), "결 산");
}

TEST(Ngrams, SameResultsOnManyThreads) {
  // The working buffers are per thread; concurrent callers must not see each other's runs.
  const std::string input = "업무결산보고 Report 2024 カタカナ cafe\u0301";
  const std::string want_names = name_ngrams(input);
  const std::string want_content = cjk_bigrams(input);
  const std::string want_folded = fold_text(input);
  std::vector<std::thread> threads;
  std::vector<int> bad(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (name_ngrams(input) != want_names || cjk_bigrams(input) != want_content ||
            fold_text(input) != want_folded) {
          ++bad[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int b : bad) EXPECT_EQ(b, 0);
}

}  // namespace
}  // namespace sorvik::text
