// The UI language: the three-text choice, `tr` with its Japanese table, language codes, the
// "lang" file, and the texts of AppError in each language.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "core/errors.h"
#include "core/language.h"
#include "support/testing.h"

namespace sorvik {
namespace {

// Exercises the shared language byte and the texts that depend on it, from plain text choice and
// the stored language file to the messages of AppError. Tests that need a certain language set it
// with exchange_ui_language, and TearDown returns it to 0, Korean, so no test passes its language
// on to the next. The error tests separate texts fixed when the error is made from texts chosen
// when they are read, and then check the kind and debug forms.
class LanguageTest : public ::testing::Test {
 protected:
  void TearDown() override { exchange_ui_language(0); }
};

TEST_F(LanguageTest, PickTextAndTrFollowTheLanguageByte) {
  struct Case {
    std::uint8_t lang;
    std::string_view pick;      // pick_text("ko", "en", "ja")
    std::string_view quit;      // tr("종료", "Quit")
    std::string_view unknown;   // tr("모름", "Not in the table")
  };
  // tr returns its Korean text for 0 and its English text for 1. For 2 it looks the English text
  // up in the Japanese table, and falls back to the English text itself when there is no entry.
  const Case cases[] = {
      {0, "ko", "종료", "모름"},
      {1, "en", "Quit", "Not in the table"},
      {2, "ja", "終了", "Not in the table"},
      {7, "en", "Quit", "Not in the table"},  // any other value reads as English
  };
  for (const auto& c : cases) {
    exchange_ui_language(c.lang);
    EXPECT_EQ(pick_text("ko", "en", "ja"), c.pick) << int(c.lang);
    EXPECT_EQ(tr("종료", "Quit"), c.quit) << int(c.lang);
    EXPECT_EQ(tr("모름", "Not in the table"), c.unknown) << int(c.lang);
  }
}

TEST_F(LanguageTest, JapaneseTableMatchesWholeKeysExactly) {
  exchange_ui_language(2);
  EXPECT_EQ(tr("기타", "other"), "その他");
  EXPECT_EQ(tr("기타", "Other"), "Other");  // case matters
  // The Korean text is empty here because the lookup goes by the English text alone.
  EXPECT_EQ(tr("", "Open"), "開く");
  // Keys are neither trimmed nor matched by their beginning: "Open " finds nothing, and "Open
  // Sorvik" has its own entry.
  EXPECT_EQ(tr("", "Open "), "Open ");
  EXPECT_EQ(tr("", "Open Sorvik"), "Sorvik を開く");
  EXPECT_EQ(tr("", "for the full text]"), "既定のアプリでご覧ください]");
  EXPECT_EQ(tr("", "Not supported on this OS"), "この OS には対応していません");
  EXPECT_EQ(tr("", "Invalid auth token (401)"), "認証トークンが正しくありません (401)");
}

TEST_F(LanguageTest, LanguageCodesTrimWhiteSpaceAndCompareExactly) {
  // Trimming covers Unicode white space too, here the ideographic space U+3000 and the no-break
  // space U+00A0. Blanks inside a code are kept, so "e n" is unknown, and unknown codes give 0.
  const std::pair<std::string_view, std::uint8_t> cases[] = {
      {"en", 1}, {"ja", 2}, {"ko", 0}, {" ja ", 2}, {"en\n", 1}, {"\u3000en\u00a0", 1},
      {"JA", 0}, {"fr", 0},  {"", 0},   {"e n", 0},  {"jap", 0},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(language_from_code(code), want) << code;
  EXPECT_EQ(language_code(0), "ko");
  EXPECT_EQ(language_code(1), "en");
  EXPECT_EQ(language_code(2), "ja");
}

TEST_F(LanguageTest, LangFileRoundTripAndUnreadableFile) {
  testing::TempDir dir;
  // A missing file gives no value, which callers can tell from a file with unknown content, which
  // gives 0.
  EXPECT_EQ(read_language_file(dir.path()), std::nullopt);
  write_language_file(dir.path(), 2);
  EXPECT_EQ(testing::read_file(dir / "lang"), "ja");
  EXPECT_EQ(read_language_file(dir.path()), 2);
  // The file's content follows the same rules as a language code, so line endings from either kind
  // of editor are accepted.
  const std::pair<std::string_view, std::uint8_t> contents[] = {
      {"en\n", 1}, {"EN", 0}, {"", 0}, {"ja\r\n", 2}, {"xx", 0}};
  for (const auto& [text, want] : contents) {
    testing::write_file(dir / "lang", text);
    EXPECT_EQ(read_language_file(dir.path()), want) << text;
  }
}

TEST_F(LanguageTest, ErrorTextsCarryTheirPrefixes) {
  EXPECT_EQ(AppError::io("disk gone").text(), "io: disk gone");
  // Compared with strerror rather than a fixed text, since the wording belongs to the C library.
  EXPECT_EQ(AppError::io_errno(ENOENT).text(), std::string("io: ") + std::strerror(ENOENT));
  EXPECT_EQ(AppError::db("database is locked").text(), "db: database is locked");
  EXPECT_EQ(AppError::zip("bad entry").text(), "zip: bad entry");
  EXPECT_EQ(AppError::xml("unclosed tag").text(), "xml: unclosed tag");
  EXPECT_EQ(AppError::shell("window gone").text(), "shell: window gone");
  // Ready-made messages carry no prefix, so they can be shown as they stand, even when empty.
  EXPECT_EQ(AppError::msg("ready text").text(), "ready text");
  EXPECT_EQ(AppError::msg("").text(), "");
}

TEST_F(LanguageTest, Msg3FixesTheLanguageWhenRaised) {
  exchange_ui_language(1);
  AppError e = AppError::msg3("빈 경로", "Empty path", "パスが空です");
  exchange_ui_language(2);
  // The language was English when the error was raised, and the later switch to Japanese does not
  // change its text.
  EXPECT_EQ(e.text(), "Empty path");
}

TEST_F(LanguageTest, AuthExpiredPicksTheLanguageWhenTexted) {
  exchange_ui_language(1);
  AppError e = AppError::auth_expired();
  exchange_ui_language(2);
  // Unlike msg3, this error chooses its text on every call of text(), so one object follows each
  // switch of language, as the loop below shows.
  EXPECT_EQ(e.text(), "NAS のログインの有効期限が切れました。もう一度ログインしてください。");
  // Each language keeps the beginning the page looks for.
  const std::pair<std::uint8_t, std::string_view> beginnings[] = {
      {0, "NAS 로그인이 만료"}, {1, "NAS login expired"}, {2, "NAS のログインの有効期限が切れました"}};
  for (const auto& [lang, start] : beginnings) {
    exchange_ui_language(lang);
    EXPECT_TRUE(e.text().starts_with(start)) << e.text();
  }
}

TEST_F(LanguageTest, ErrorKindsAreMachineReadable) {
  // 262 is an extended SQLite code: its low byte is 6, SQLITE_LOCKED, and the next byte is 1. It
  // has to count as busy just like the plain code 5, while 10 remains an ordinary database error.
  // A code added with with_code takes the place of the variant's own kind.
  const std::pair<AppError, std::string_view> cases[] = {
      {AppError::io("x"), "io"},
      {AppError::db("x"), "db"},
      {AppError::db("database is locked", 5), "db_busy"},       // SQLITE_BUSY
      {AppError::db("database table is locked", 262), "db_busy"},  // SQLITE_LOCKED_SHAREDCACHE
      {AppError::db("disk I/O error", 10), "db"},
      {AppError::zip("x"), "zip"},
      {AppError::xml("x"), "xml"},
      {AppError::shell("x"), "shell"},
      {AppError::msg("x"), "msg"},
      {AppError::auth_expired(), "auth_expired"},
      {AppError::msg("busy").with_code(kErrJobBusy), "job_busy"},
  };
  for (const auto& [e, kind] : cases) EXPECT_EQ(e.error_kind(), kind) << e.debug();
  // A busy database is told by its code, never by its words.
  EXPECT_FALSE(AppError::db("database is locked").is_db_busy());
  // The text says nothing about a lock here; the code 5 alone decides.
  EXPECT_TRUE(AppError::db("anything", 5).is_db_busy());
}

TEST_F(LanguageTest, DebugFormNamesTheVariant) {
  // Quotes inside the message are escaped, so the end of the text stays recognisable.
  EXPECT_EQ(AppError::db("no such table: \"x\"").debug(), R"(Db("no such table: \"x\""))");
  EXPECT_EQ(AppError::msg("m").debug(), R"(Msg("m"))");
  EXPECT_EQ(AppError::auth_expired().debug(), "AuthExpired");
}

}  // namespace
}  // namespace sorvik
