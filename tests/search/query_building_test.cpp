// The SQL and full-text texts built from queries: MATCH expressions (and that SQLite accepts
// them), the documents filter fragments, the name-match conditions, LIKE and instr texts.
#include <gtest/gtest.h>

#include "names/registry.h"
#include "search/filters.h"
#include "search/fts_query.h"
#include "search/name_conditions.h"
#include "search/query_plan.h"
#include "seeded_db.h"

namespace sorvik::search {
namespace {

using testing::make_query;

struct MatchCase {
  std::string query;
  bool body;
  std::string expected;
};

// A one-letter ASCII word: its prefix query, widened to the name n-grams that end with it.
std::string letter(char c) {
  std::string pieces;
  for (const char* p = "0123456789abcdefghijklmnopqrstuvwxyz"; *p != '\0'; ++p) {
    pieces += std::string(pieces.empty() ? "" : " OR ") + '"' + *p + c + '"';
  }
  return std::string("(\"") + c + "\"* OR {title_ng}: (" + pieces + "))";
}

const MatchCase kMatchCases[] = {
    {"report", false, R"(("report"* OR {title_ng}: "re ep po or rt"))"},
    {"report", true, R"({content}: "report"*)"},
    {"보고서", false, R"(("보고서"* OR {title_ng content_ng}: "보고 고서"))"},
    {"보고서", true, R"(({content}: "보고서"* OR {content_ng}: "보고 고서"))"},
    {"가", false, R"(("가"* OR {title_ng content_ng}: "가"*))"},
    {"a", false, letter('a')},
    {"A", true, R"({content}: "A"*)"},
    {"7", false, letter('7')},
    {"abc가나", false, R"(("abc가나"* OR {title_ng}: "ab bc 가나"*))"},
    {"abc가나", true, R"({content}: "abc가나"*)"},
    {"report.pdf", false, R"(("report.pdf"* OR {title}: "report"*))"},
    {"report.pdf", true, R"({content}: "report.pdf"*)"},
    {"1.25", false, R"("1.25"*)"},
    {".gitignore", false, R"(".gitignore"*)"},
    {"archive.tar.gz", false, R"(("archive.tar.gz"* OR {title}: "archive.tar"*))"},
    {"PDF", false, R"(("PDF"* OR {title_ng}: "pd df"))"},
    {"\"annual report\"", false, R"("annual report")"},
    {"\"annual report\"", true, R"({content}: "annual report")"},
    {"\"q3 report.xlsx\"", false, R"(("q3 report.xlsx" OR {title}: "q3 report"))"},
    {"report -copy", false,
     R"((("report"* OR {title_ng}: "re ep po or rt")) NOT ("copy"* OR {title_ng}: "co op py"))"},
    {"invoice | receipt", false,
     R"(("invoice"* OR {title_ng}: "in nv vo oi ic ce") OR ("receipt"* OR {title_ng}: "re ec ce ei ip pt"))"},
    {"invoice OR receipt", false,
     R"(("invoice"* OR {title_ng}: "in nv vo oi ic ce") OR ("receipt"* OR {title_ng}: "re ec ce ei ip pt"))"},
    {"a b | c", false, letter('a') + " AND " + letter('b') + " OR " + letter('c')},
    {"| a", false, letter('a')},
    {"a | -b c", false, "(" + letter('a') + " OR " + letter('c') + ") NOT " + letter('b')},
    {"ab\"c", false, R"("ab""c"*)"},
    {"-copy", false, ""},
    {"ext:pdf", false, ""},
    {"!!!", false, ""},
    {"OR", false, ""},
    {"", false, ""},
    {"ext:pdf report", false, R"(("report"* OR {title_ng}: "re ep po or rt"))"},
    {"-ext:pdf report", false, R"(("report"* OR {title_ng}: "re ep po or rt"))"},
    // Text that would be FTS5 syntax stays inside quoted strings.
    {"NEAR(a b)", false, R"x("NEAR(a"* AND "b)"*)x"},
    {"title:x", false, R"("title:x"*)"},
    {"{title}:x ^a", false, R"("{title}:x"* AND "^a"*)"},
    {"\"a\"", false, R"("a")"},
};

TEST(FullTextQuery, ExpectedTextsAreAcceptedBySqlite) {
  testing::SeededDb seeded;
  auto conn = seeded.db().read_connection();
  for (const auto& c : kMatchCases) {
    const std::string match = fts_match_query(c.query, c.body);
    EXPECT_EQ(match, c.expected) << c.query << (c.body ? " (body)" : "");
    if (match.empty()) continue;
    auto st = conn->prepare("SELECT COUNT(*) FROM doc_fts WHERE doc_fts MATCH ?1");
    ASSERT_TRUE(st);
    st->bind(1, match);
    auto row = st->step();
    EXPECT_TRUE(row) << c.query << ": " << (row ? "" : row.error().text());
  }
}

// The pieces of a one-letter word that occur in no name are left out of its MATCH text; the
// probe asks the index which occur.
TEST(FullTextQuery, OneLetterListsOnlyTheNameNgramsTheIndexHolds) {
  testing::SeededDb seeded;
  seeded.add(seeded.folder("/docs"), {{"/docs/paper.txt", ""}, {"/docs/q1r.txt", ""}, {"/docs/cat.txt", ""}});
  const NgramPresent probe = ngram_probe(seeded.db());
  for (const char* held : {"er", "1r", "pa", "xt"}) EXPECT_TRUE(probe(held)) << held;
  for (const char* missing : {"ar", "zr", "x"}) EXPECT_FALSE(probe(missing)) << missing;
  EXPECT_EQ(fts_match_query("r", false, probe), R"(("r"* OR {title_ng}: ("1r" OR "er")))");
  EXPECT_EQ(fts_match_query("z", false, probe), R"("z"*)");
  EXPECT_EQ(fts_match_query("R", true, probe), R"({content}: "R"*)");
}

TEST(FullTextQuery, NameStem) {
  EXPECT_EQ(name_stem("report.pdf"), "report");
  EXPECT_EQ(name_stem("archive.tar.gz"), "archive.tar");
  EXPECT_EQ(name_stem("1.25"), std::nullopt);
  EXPECT_EQ(name_stem(".gitignore"), std::nullopt);
  EXPECT_EQ(name_stem(" .txt"), std::nullopt);
  EXPECT_EQ(name_stem("a.b-c"), std::nullopt);
  EXPECT_EQ(name_stem("v."), std::nullopt);
}

SearchQuery filtered(std::string text = "") { return make_query(std::move(text)); }

TEST(DocumentsFilter, Fragments) {
  const std::vector<std::int64_t> none;
  EXPECT_EQ(documents_filter_sql(filtered(), none), "       ");

  SearchQuery body = filtered();
  body.mode = SearchMode::Body;
  body.folder_id = 12;
  EXPECT_EQ(documents_filter_sql(body, none), "AND d.has_content = 1 AND d.folder_id = ?4      ");

  struct Case {
    SearchQuery q;
    std::string contains;
  };
  SearchQuery dates = filtered();
  dates.mtime_after = 0;
  dates.mtime_before = 999;
  SearchQuery negative_after = filtered();
  negative_after.mtime_after = -5;
  SearchQuery size_min = filtered();
  size_min.size_min = 0;
  SearchQuery size_max = filtered();
  size_max.size_max = 1048576;
  SearchQuery exts = filtered();
  exts.ext_filter = {"PDF", ".txt", "doc x", "hwp"};
  SearchQuery dirs = filtered();
  dirs.only_dirs = true;
  SearchQuery files = filtered();
  files.only_dirs = false;
  SearchQuery terms = filtered();
  terms.path_terms = {"Docs", "보고", ""};
  SearchQuery space_term = filtered();
  space_term.path_terms = {" "};
  EXPECT_EQ(documents_filter_sql(dates, none), "   AND d.mtime < 999     ");
  EXPECT_EQ(documents_filter_sql(negative_after, none), "       ");
  EXPECT_EQ(documents_filter_sql(size_min, none), "   AND d.is_dir = 0 AND d.size >= 0     ");
  EXPECT_EQ(documents_filter_sql(size_max, none), "   AND d.is_dir = 0 AND d.size <= 1048576     ");
  EXPECT_EQ(documents_filter_sql(exts, none), "   AND d.is_dir = 0 AND lower(d.ext) IN ('pdf', 'hwp')    ");
  SearchQuery only_bad_ext = filtered();
  only_bad_ext.ext_filter = {".txt"};
  EXPECT_EQ(documents_filter_sql(only_bad_ext, none), "       ");
  EXPECT_EQ(documents_filter_sql(dirs, none), "     AND d.is_dir = 1  ");
  EXPECT_EQ(documents_filter_sql(files, none), "     AND d.is_dir = 0  ");
  EXPECT_EQ(documents_filter_sql(terms, none),
            "       AND instr(lower(d.path), 'docs') > 0 AND instr(fold(d.path), '보고') > 0 ");
  EXPECT_EQ(documents_filter_sql(space_term, none), "       AND instr(lower(d.path), ' ') > 0 ");
  const std::vector<std::int64_t> stored{3, 7};
  EXPECT_EQ(documents_filter_sql(filtered(), stored), "       AND d.folder_id NOT IN (3,7)");
}

TEST(DocumentsFilter, FileNameWords) {
  const std::vector<std::int64_t> none;
  auto f5 = [&](std::string text, SearchMode mode = SearchMode::All) {
    SearchQuery q = filtered(std::move(text));
    q.mode = mode;
    std::string s = documents_filter_sql(q, none);
    // F5 sits between the four leading and the three trailing separators.
    return s.substr(4, s.size() - 7);
  };
  EXPECT_EQ(f5("report.pdf"),
            " AND (instr(lower(COALESCE(d.name, file_name(d.path))), 'report.pdf') > 0 OR d.id IN (SELECT rowid FROM "
            "doc_fts WHERE doc_fts MATCH '\"report.pdf\"*'))");
  EXPECT_EQ(f5("report"), "");
  EXPECT_EQ(f5("-old.txt report"), " AND instr(lower(COALESCE(d.name, file_name(d.path))), 'old.txt') = 0");
  EXPECT_EQ(f5("a.txt | b.txt"), "");
  EXPECT_EQ(f5("a.txt | -b.txt"), " AND instr(lower(COALESCE(d.name, file_name(d.path))), 'b.txt') = 0");
  EXPECT_EQ(f5("\"my file.txt\""), "");
  EXPECT_EQ(f5("-\"old file.txt\" report"), "");
  EXPECT_EQ(f5("..."), "");
  EXPECT_NE(f5("v."), "");
  SearchQuery body = filtered("report.pdf");
  body.mode = SearchMode::Body;
  EXPECT_EQ(documents_filter_sql(body, none), "AND d.has_content = 1       ");
  EXPECT_EQ(f5("ext:pdf a.b"), "");
  // A single quote inside the word is doubled in both literals.
  EXPECT_EQ(f5("it's.txt"),
            " AND (instr(lower(COALESCE(d.name, file_name(d.path))), 'it''s.txt') > 0 OR d.id IN (SELECT rowid FROM "
            "doc_fts WHERE doc_fts MATCH '\"it''s.txt\"*'))");
}

TEST(DocumentsFilter, ChoiceOfFormLikeAndInstr) {
  SearchQuery title = filtered("report");
  title.mode = SearchMode::Title;
  EXPECT_TRUE(needs_name_match(title));
  for (const char* q : {"rep?rt", "50%", "-ext:pdf", "a EXT:md"}) EXPECT_TRUE(needs_name_match(filtered(q))) << q;
  for (const char* q : {"ext:.pdf", "report", "a.b"}) EXPECT_FALSE(needs_name_match(filtered(q))) << q;
  // One letter that the index cannot find inside names is tested on the names themselves
  // (decomposed text is composed first); one ASCII letter, a phrase or two letters are not.
  for (const char* q : {"보고서 가", "x -가", "é", "e\xcc\x81", "\xe1\x84\x80\xe1\x85\xa1"}) {
    EXPECT_TRUE(needs_name_match(filtered(q))) << q;
  }
  for (const char* q : {"r", "R 1", "\"가\"", "가나", "!"}) EXPECT_FALSE(needs_name_match(filtered(q))) << q;
  SearchQuery body = filtered("가");
  body.mode = SearchMode::Body;
  EXPECT_FALSE(needs_name_match(body));

  EXPECT_EQ(like_pattern(" report "), "%report%");
  EXPECT_EQ(like_pattern("%report"), "%report%");
  EXPECT_EQ(like_pattern("50%"), "%50%");
  EXPECT_EQ(like_pattern("a_b?"), "%a\\_b_%");
  EXPECT_EQ(like_pattern("\\"), "%\\\\%");
  EXPECT_EQ(instr_sql("d.path", "Don't"), "instr(lower(d.path), 'Don''t')");
  EXPECT_EQ(instr_sql("d.path", "a\x01'\xc2\x85z"), "instr(fold(d.path), 'a''z')");
}

struct TermsCase {
  const char* query;
  SearchMode mode;
  const char* expected;
};

const std::string kName = "COALESCE(d.name, file_name(d.path))";

TEST(NameConditions, Texts) {
  const std::string report_term = R"(("report"* OR {title_ng}: "re ep po or rt"))";
  const TermsCase cases[] = {
      {"%", SearchMode::All, ""},
      {"  ", SearchMode::All, ""},
      {"report", SearchMode::Title,
       "AND (d.path LIKE ?1 ESCAPE '\\' OR (d.path GLOB '*[^ -~]*' AND fold(d.path) LIKE fold(?1) ESCAPE '\\'))"},
      {"rep%rt", SearchMode::All, "AND (((COALESCE(d.name, file_name(d.path)) LIKE '%rep%rt%' ESCAPE '\\')))"},
      {"보고?", SearchMode::All, "AND (((fold(COALESCE(d.name, file_name(d.path))) LIKE '%보고_%' ESCAPE '\\')))"},
      {"docs/%.pdf", SearchMode::All, "AND (((d.path LIKE '%docs/%.pdf%' ESCAPE '\\')))"},
      {"docs\\%.pdf", SearchMode::All,
       "AND (((COALESCE(d.name, file_name(d.path)) LIKE '%docs\\\\%.pdf%' ESCAPE '\\')))"},
      {"Don't%", SearchMode::All, "AND (((COALESCE(d.name, file_name(d.path)) LIKE '%don''t%' ESCAPE '\\')))"},
      {"ext:pdf;hwp", SearchMode::All, "AND ((((d.is_dir = 0 AND lower(d.ext) IN ('pdf', 'hwp')))))"},
      {"a% | b%", SearchMode::All,
       "AND (((COALESCE(d.name, file_name(d.path)) LIKE '%a%' ESCAPE '\\') OR (COALESCE(d.name, "
       "file_name(d.path)) LIKE '%b%' ESCAPE '\\')))"},
      {"x% -ext:pdf", SearchMode::All,
       "AND (((COALESCE(d.name, file_name(d.path)) LIKE '%x%' ESCAPE '\\')) AND NOT (d.is_dir = 0 AND lower(d.ext) IN "
       "('pdf')))"},
      {"-x%", SearchMode::All, "AND (0)"},
  };
  for (const auto& c : cases) {
    SearchQuery q = filtered(c.query);
    q.mode = c.mode;
    EXPECT_EQ(name_terms_sql(q), c.expected) << c.query;
  }
  EXPECT_EQ(name_terms_sql(filtered("ext:pdf report")),
            "AND ((((d.is_dir = 0 AND lower(d.ext) IN ('pdf')) AND d.id IN (SELECT rowid FROM doc_fts WHERE doc_fts "
            "MATCH '" + report_term + "'))))");
  EXPECT_EQ(term_condition_sql({"report.txt", false}, false),
            "(instr(lower(" + kName + "), 'report.txt') > 0 OR d.id IN (SELECT rowid FROM doc_fts WHERE doc_fts MATCH "
            "'\"report.txt\"*'))");
  EXPECT_EQ(term_condition_sql({"report.txt", false}, true),
            "d.id IN (SELECT rowid FROM doc_fts WHERE doc_fts MATCH '{content}: \"report.txt\"*')");
  EXPECT_EQ(term_condition_sql({"가", false}, false),
            "(instr(fold(" + kName + "), '가') > 0 OR d.id IN (SELECT rowid FROM doc_fts WHERE doc_fts MATCH "
            "'({content}: \"가\"* OR {content_ng}: \"가\"*)'))");
  EXPECT_EQ(term_condition_sql({"가", false}, true),
            "d.id IN (SELECT rowid FROM doc_fts WHERE doc_fts MATCH '({content}: \"가\"* OR {content_ng}: \"가\"*)')");
  EXPECT_EQ(term_condition_sql({"ext:.pdf", false}, false),
            "(instr(lower(" + kName + "), 'ext:.pdf') > 0 OR d.id IN (SELECT rowid FROM doc_fts WHERE doc_fts MATCH "
            "'\"ext:.pdf\"*'))");
}

}  // namespace
}  // namespace sorvik::search
