// The content query on a real database: both forms with every sort order, the relevance
// ranking, the opened-first listing and its paging, hostile query text, huge offsets, the
// export page walk, and counts that equal the rows a search returns.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "names/registry.h"
#include "search/content_query.h"
#include "search/count_command.h"
#include "seeded_db.h"

namespace sorvik::search {
namespace {

using testing::Doc;
using testing::make_query;
using testing::paths_of;

// Document times are offsets in seconds back from this fixed moment, so time filters do not depend
// on the day the test runs.
constexpr std::int64_t T = 1'700'000'000;

class ContentQuery : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so opens recorded by one test do not reach another.
  // The name indexes are not part of seeded_ and are cleared before the new documents go in.
  void SetUp() override {
    names::clear_name_indexes();
    folder_ = seeded_.folder("/data/");
    seeded_.add(folder_, docs_);
  }

  std::vector<Hit> search(const SearchQuery& q) {
    auto r = search_documents(seeded_.db(), q);
    // A failed search is reported here and then looks like an empty result, so a test that expects
    // no rows still fails on an error.
    EXPECT_TRUE(r) << q.query << ": " << (r ? "" : r.error().text());
    return r ? *r : std::vector<Hit>{};
  }

  // The fixture's paths among `only` (all when empty), ordered by a comparator on Docs.
  std::vector<std::string> expected(std::function<bool(const Doc&, const Doc&)> less,
                                    const std::vector<std::string>& only = {}) {
    std::vector<Doc> docs;
    for (const auto& d : docs_) {
      if (only.empty() || std::find(only.begin(), only.end(), d.path) != only.end()) docs.push_back(d);
    }
    std::stable_sort(docs.begin(), docs.end(), less);
    std::vector<std::string> out;
    for (const auto& d : docs) out.push_back(d.path);
    return out;
  }

  testing::SeededDb seeded_;
  std::int64_t folder_ = 0;
  // Path, text, modification time, size, folder flag, creation time. No two documents share a
  // name, size or time, so a comparator alone settles the order; a new document with an equal
  // value would make results depend on the tie-break in the SQL. The two time columns give
  // different orders, so a sort by the wrong one shows.
  const std::vector<Doc> docs_ = {
      {"/data/docs/report.pdf", "annual report budget 보고서 작성", T - 100, 300, false, T - 500},
      {"/data/docs/Budget.xlsx", "budget numbers quarterly", T - 50, 100, false, T - 40},
      {"/data/notes/meeting.txt", "meeting notes report", T - 10, 200, false, T - 900},
      {"/data/notes/old copy.txt", "report copy old", T - 1000, 50, false, T - 1000},
      {"/data/img", "", T - 5, 0, true, T - 5},
      {"/data/a_c.txt", "", T - 20, 5, false, T - 20},
      {"/data/abc.txt", "", T - 30, 7, false, T - 30},
      {"/data/back\\slash.txt", "", T - 40, 8, false, T - 45},
      {"/data/[ab].txt", "", T - 60, 9, false, T - 60},
      {"/data/notes/Report draft.md", "draft of the report", T - 2000, 400, false, T - 2000},
  };
  const std::vector<std::string> report_docs_ = {"/data/docs/report.pdf", "/data/notes/meeting.txt",
                                                 "/data/notes/old copy.txt", "/data/notes/Report draft.md"};
};

// Folds only A to Z, to lower case, as SQLite's NOCASE does. The direction matters: `[` (0x5B)
// sorts before `a` (0x61) but after `A` (0x41), so folding to upper case would move `[ab].txt`
// behind the other names. A path without a slash is taken whole, since npos + 1 is 0.
std::string lower_name(const std::string& path) {
  std::string n = path.substr(path.rfind('/') + 1);
  for (char& c : n) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return n;
}

struct SortCase {
  const char* sort;
  std::function<bool(const Doc&, const Doc&)> less;
};

const std::vector<SortCase>& sort_cases() {
  static const std::vector<SortCase> cases = {
      {"name", [](const Doc& a, const Doc& b) { return lower_name(a.path) < lower_name(b.path); }},
      {"name_asc", [](const Doc& a, const Doc& b) { return lower_name(a.path) < lower_name(b.path); }},
      {"name_desc", [](const Doc& a, const Doc& b) { return lower_name(a.path) > lower_name(b.path); }},
      {"mtime", [](const Doc& a, const Doc& b) { return a.mtime > b.mtime; }},
      {"mtime_desc", [](const Doc& a, const Doc& b) { return a.mtime > b.mtime; }},
      {"mtime_asc", [](const Doc& a, const Doc& b) { return a.mtime < b.mtime; }},
      {"ctime_desc", [](const Doc& a, const Doc& b) { return a.ctime > b.ctime; }},
      {"ctime_asc", [](const Doc& a, const Doc& b) { return a.ctime < b.ctime; }},
      {"size_asc", [](const Doc& a, const Doc& b) { return a.size < b.size; }},
      {"size_desc", [](const Doc& a, const Doc& b) { return a.size > b.size; }},
      {"path_asc", [](const Doc& a, const Doc& b) { return a.path < b.path; }},
      {"path_desc", [](const Doc& a, const Doc& b) { return a.path > b.path; }},
  };
  return cases;
}

TEST_F(ContentQuery, EverySortOrderInBothForms) {
  for (const auto& c : sort_cases()) {
    EXPECT_EQ(paths_of(search(make_query("%", c.sort))), expected(c.less)) << "listing " << c.sort;
    EXPECT_EQ(paths_of(search(make_query("report", c.sort))), expected(c.less, report_docs_)) << "full text " << c.sort;
  }
  // Without a sort key the listing is newest first for "%" and by path otherwise.
  auto newest = [](const Doc& a, const Doc& b) { return a.mtime > b.mtime; };
  auto by_path = [](const Doc& a, const Doc& b) { return a.path < b.path; };
  // Spaces around `%` are ignored, so this is still the list of everything, newest first. A
  // negated word keeps that order and only takes `old copy.txt` away.
  EXPECT_EQ(paths_of(search(make_query("  %  "))), expected(newest));
  auto without_old = expected(newest);
  std::erase(without_old, "/data/notes/old copy.txt");
  EXPECT_EQ(paths_of(search(make_query("% -old"))), without_old);
  EXPECT_EQ(paths_of(search(make_query("%.txt"))),
            expected(by_path, {"/data/notes/meeting.txt", "/data/notes/old copy.txt", "/data/a_c.txt",
                               "/data/abc.txt", "/data/back\\slash.txt", "/data/[ab].txt"}));
  // Title mode looks at names with case aside: meeting.txt and old copy.txt hold the word only in
  // their text and drop out.
  SearchQuery title = make_query("REPORT");
  title.mode = SearchMode::Title;
  EXPECT_EQ(paths_of(search(title)), expected(by_path, {"/data/docs/report.pdf", "/data/notes/Report draft.md"}));
  // Unknown keys (letter case counts) rank by relevance in the full-text form.
  auto relevance = search(make_query("report", "NAME"));
  // Only the number of rows is compared, so the relevance order is not fixed here. A ranked hit
  // scores below zero, a listing row exactly 0.
  EXPECT_EQ(relevance.size(), report_docs_.size());
  for (const auto& h : relevance) {
    EXPECT_LT(h.score, 0.0);
    EXPECT_TRUE(h.snippet.empty());
  }
  for (const auto& h : search(make_query("%"))) EXPECT_EQ(h.score, 0.0);
  // COALESCE takes the name from the path when the name column is null. The id at the end gives
  // rows with equal names one fixed order, without which pages could repeat or skip rows.
  EXPECT_EQ(order_by_clause(SortKey::Name, false), "COALESCE(d.name, file_name(d.path)) COLLATE NOCASE ASC, d.id ASC");
}

TEST_F(ContentQuery, ModesAndFilters) {
  SearchQuery body = make_query("report");
  body.mode = SearchMode::Body;
  EXPECT_EQ(paths_of(search(body)).size(), 4u);
  SearchQuery body_all = make_query("%", "path_asc");
  body_all.mode = SearchMode::Body;
  EXPECT_EQ(search(body_all).size(), 5u);  // documents with text only

  SearchQuery korean = make_query("보고서");
  EXPECT_EQ(paths_of(search(korean)), std::vector<std::string>{"/data/docs/report.pdf"});
  // Two of the three syllables are enough to find `보고서`, so the word need not be typed in full.
  SearchQuery syllables = make_query("보고");
  EXPECT_EQ(search(syllables).size(), 1u);

  SearchQuery dirs = make_query("%");
  dirs.only_dirs = true;
  EXPECT_EQ(paths_of(search(dirs)), std::vector<std::string>{"/data/img"});
  SearchQuery sized = make_query("%", "size_asc");
  // Both ends are included: the result starts at size 8 and ends at 200, while 7 and 300 fall out.
  sized.size_min = 8;
  sized.size_max = 200;
  EXPECT_EQ(paths_of(search(sized)),
            (std::vector<std::string>{"/data/back\\slash.txt", "/data/[ab].txt", "/data/notes/old copy.txt",
                                      "/data/docs/Budget.xlsx", "/data/notes/meeting.txt"}));
  SearchQuery dated = make_query("report", "mtime_desc");
  // The lower end is included, the upper one not: report.pdf at T - 100 stays and meeting.txt at T
  // - 10 goes.
  dated.mtime_after = T - 100;
  dated.mtime_before = T - 10;
  EXPECT_EQ(paths_of(search(dated)), std::vector<std::string>{"/data/docs/report.pdf"});
  SearchQuery ext = make_query("ext:PDF;md");
  EXPECT_EQ(search(ext).size(), 2u);
  SearchQuery path_terms = make_query("report", "path_asc");
  path_terms.path_terms = {"NOTES"};
  EXPECT_EQ(search(path_terms).size(), 3u);
  SearchQuery folder = make_query("%");
  folder.folder_id = folder_;
  EXPECT_EQ(search(folder).size(), docs_.size());
  folder.folder_id = folder_ + 1;
  EXPECT_TRUE(search(folder).empty());
  // A file-name word also finds the name, and a negated one removes it.
  EXPECT_EQ(paths_of(search(make_query("report.pdf"))), std::vector<std::string>{"/data/docs/report.pdf"});
  EXPECT_EQ(search(make_query("report -copy")).size(), 3u);
  // Negated words alone find nothing; they do not mean all other documents.
  EXPECT_TRUE(search(make_query("-report")).empty());
}

TEST(Relevance, TitleOpensAndRecencyRank) {
  testing::SeededDb seeded;
  // `opened` and `plain` have the same text and time and differ in the opens recorded below;
  // `older` differs from `plain` in age, ten years. `alpha.txt` is a year old and has the word
  // only in its name, yet it leads, so a title match outweighs seven opens.
  const auto f = seeded.folder("/r/");
  seeded.add(f, {{"/r/plain.txt", "alpha beta", T}, {"/r/opened.txt", "alpha beta", T},
                 {"/r/alpha.txt", "gamma", T - 86400 * 365}, {"/r/older.txt", "alpha beta", T - 86400 * 3650}});
  seeded.opened("/r/opened.txt", 7);
  auto hits = search_documents(seeded.db(), make_query("alpha"));
  ASSERT_TRUE(hits);
  EXPECT_EQ(paths_of(*hits), (std::vector<std::string>{"/r/alpha.txt", "/r/opened.txt", "/r/plain.txt", "/r/older.txt"}));
  EXPECT_EQ((*hits)[1].run_count, 7);
}

TEST_F(ContentQuery, OpenedFirstListingPagesAcrossBothStatements) {
  seeded_.opened("/data/notes/meeting.txt", 5);
  seeded_.opened("/data/docs/report.pdf", 3);
  seeded_.opened("/data/[ab].txt", 3);
  seeded_.opened("/data/gone.txt", 9);  // no document
  // Opened documents come first, by count: 5, then the two with 3, of which the newer (T - 60)
  // precedes report.pdf (T - 100). The others follow newest first. The open without a document
  // must take no place, or the offsets below would shift.
  const std::vector<std::string> all = {"/data/notes/meeting.txt", "/data/[ab].txt", "/data/docs/report.pdf",
                                        "/data/img", "/data/a_c.txt", "/data/abc.txt", "/data/back\\slash.txt",
                                        "/data/docs/Budget.xlsx", "/data/notes/old copy.txt",
                                        "/data/notes/Report draft.md"};
  const auto full = search(make_query("%", "runs_desc"));
  EXPECT_EQ(paths_of(full), all);
  EXPECT_EQ(full[0].run_count, 5);
  EXPECT_EQ(full[3].run_count, 0);
  EXPECT_EQ(paths_of(search(make_query("%", "runs_desc", 5))),
            std::vector<std::string>(all.begin(), all.begin() + 5));
  // Offset 4 lies past the three opened documents, so the unopened part has to skip 4 - 3 = 1 row
  // and start at `a_c.txt`.
  EXPECT_EQ(paths_of(search(make_query("%", "runs_desc", 5, 4))),
            std::vector<std::string>(all.begin() + 4, all.begin() + 9));
  std::vector<std::string> paged;
  // Pages of two put the border inside a page: offset 2 takes the last opened document and the
  // first unopened one.
  for (std::uint64_t off = 0; off < all.size(); off += 2) {
    for (auto& p : paths_of(search(make_query("%", "runs_desc", 2, off)))) paged.push_back(p);
  }
  EXPECT_EQ(paged, all);
  EXPECT_TRUE(search(make_query("%", "runs_desc", 0)).empty());
  // The full-text form orders by the count inside its one statement.
  EXPECT_EQ(paths_of(search(make_query("report", "runs_desc"))),
            (std::vector<std::string>{"/data/notes/meeting.txt", "/data/docs/report.pdf", "/data/notes/old copy.txt",
                                      "/data/notes/Report draft.md"}));
}

TEST_F(ContentQuery, HugeOffsetsAndLimitsStayPositive) {
  // 2^64 - 1 read as a signed 64-bit number is -1, and SQLite takes a negative OFFSET as 0. An
  // offset passed on like that would return the first page where nothing is due.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char* sort : {"relevance", "path_asc", "runs_desc"}) {
    for (const char* text : {"%", "report", "a%"}) {
      EXPECT_TRUE(search(make_query(text, sort, 100, kMax)).empty()) << text << " " << sort;
    }
  }
  EXPECT_EQ(search(make_query("%", "path_asc", kMax)).size(), docs_.size());
  EXPECT_EQ(search(make_query("%", "runs_desc", kMax)).size(), docs_.size());
}

TEST_F(ContentQuery, HostileTextCannotBreakOrWidenStatements) {
  const char* hostile[] = {
      "'; DROP TABLE documents; --", "x' OR '1'='1", "%' OR 1=1 --", "\"", "\"\"\"", "a\"b", "\"report",
      "-\"", "50%", "a_b", "back\\", "[x]", "NEAR(report budget)", "title:report", "{title}: report", "report*",
      "^report", "report + budget", "AND", "NOT report", ")", "(", "-", "--", "'", "''", "\\'", "ext:pdf';--",
      "a\x01' OR 1=1", "it's.pdf", "%\"%", "?'?", "report.pdf') OR ('1'='1",
  };
  // Compared again after the loop, to show that no text ran as a statement that removes documents.
  const auto total = seeded_.document_count();
  for (const char* text : hostile) {
    for (SearchMode mode : {SearchMode::All, SearchMode::Title, SearchMode::Body}) {
      for (const char* sort : {"relevance", "path_asc", "runs_desc"}) {
        SearchQuery q = make_query(text, sort);
        q.mode = mode;
        q.path_terms = {text};
        auto rows = search_documents(seeded_.db(), q);
        ASSERT_TRUE(rows) << text << ": " << rows.error().text();
        auto count = count_matches(seeded_.db(), q);
        ASSERT_TRUE(count) << text << ": " << count.error().text();
        // Success alone is not enough: search and count must also read the text alike, so their
        // numbers are compared.
        EXPECT_EQ(static_cast<std::int64_t>(rows->size()), *count) << text;
      }
    }
  }
  EXPECT_EQ(seeded_.document_count(), total);
  // Wildcard characters of LIKE and quotes are taken literally where the user did not mean them.
  EXPECT_EQ(paths_of(search(make_query("a_c%"))), std::vector<std::string>{"/data/a_c.txt"});
  EXPECT_EQ(paths_of(search(make_query("back\\sl%"))), std::vector<std::string>{"/data/back\\slash.txt"});
  // Read as a character set, `[ab]` would also find names that begin with a or b, such as abc.txt.
  EXPECT_EQ(paths_of(search(make_query("[ab]%"))), std::vector<std::string>{"/data/[ab].txt"});
  EXPECT_TRUE(search(make_query("x'OR'1'='1%")).empty());
  EXPECT_TRUE(search(make_query("title:report")).empty());
  // report.pdf has `report budget` side by side, so NEAR taken as a full-text operator would find
  // it. The empty result shows that the operator was not obeyed.
  EXPECT_TRUE(search(make_query("NEAR(report budget)")).empty());
  SearchQuery path_injection = make_query("%");
  path_injection.path_terms = {"' OR 1=1 --"};
  EXPECT_TRUE(search(path_injection).empty());
  SearchQuery ext_injection = make_query("%");
  // The hostile entry matches nothing and leaves the other one, `md`, working.
  ext_injection.ext_filter = {"pdf') OR 1=1 --", "md"};
  EXPECT_EQ(paths_of(search(ext_injection)), std::vector<std::string>{"/data/notes/Report draft.md"});
  // abc.txt would match as well if `_` were taken as LIKE's one-character wildcard.
  SearchQuery title = make_query("a_c");
  title.mode = SearchMode::Title;
  EXPECT_EQ(paths_of(search(title)), std::vector<std::string>{"/data/a_c.txt"});
}

TEST_F(ContentQuery, CountsEqualSearchedRows) {
  const char* texts[] = {"%", "", "report", "report -copy", "ext:txt", "a%", "보고서", "-x", "report.pdf", "\"annual report\""};
  for (const char* text : texts) {
    for (SearchMode mode : {SearchMode::All, SearchMode::Title, SearchMode::Body}) {
      // The limit is far above the ten documents, so no page cut can make the rows fall short of
      // the count.
      SearchQuery q = make_query(text, "relevance", 10000);
      q.mode = mode;
      auto rows = search_documents(seeded_.db(), q);
      ASSERT_TRUE(rows);
      auto count = count_matches(seeded_.db(), q);
      ASSERT_TRUE(count);
      EXPECT_EQ(static_cast<std::int64_t>(rows->size()), *count) << text;
      q.folder_id = folder_;
      q.only_dirs = false;
      auto filtered_rows = search_documents(seeded_.db(), q);
      auto filtered_count = count_matches(seeded_.db(), q);
      ASSERT_TRUE(filtered_rows && filtered_count);
      EXPECT_EQ(static_cast<std::int64_t>(filtered_rows->size()), *filtered_count) << text;
    }
  }
}

TEST_F(ContentQuery, ExportWalksInPathOrder) {
  // The export sets aside the sort key, the limit of 1 and the offset of 3: all ten documents come
  // back, by path.
  auto first = export_page_query(seeded_.db(), make_query("%", "mtime_desc", 1, 3), std::nullopt);
  ASSERT_TRUE(first);
  auto by_path = [](const Doc& a, const Doc& b) { return a.path < b.path; };
  const auto all = expected(by_path);
  EXPECT_EQ(paths_of(*first), all);
  // The walk goes on after the given path, which is not repeated: after all[2] the first row is
  // all[3]. This relies on paths being distinct and in order.
  auto rest = export_page_query(seeded_.db(), make_query("%"), all[2]);
  ASSERT_TRUE(rest);
  EXPECT_EQ(paths_of(*rest), std::vector<std::string>(all.begin() + 3, all.end()));
  auto words = export_page_query(seeded_.db(), make_query("report"), std::nullopt);
  ASSERT_TRUE(words);
  EXPECT_EQ(paths_of(*words), expected(by_path, report_docs_));
  // As in a search, negated words alone give no rows, which is a success and not an error.
  auto nothing = export_page_query(seeded_.db(), make_query("-report"), std::nullopt);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
}

}  // namespace
}  // namespace sorvik::search
