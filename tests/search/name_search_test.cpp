// The name search: scores, every sort order with its tie-breaks, paging, the merge of several
// stores and the ids of name rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "core/clock.h"
#include "search/name_search.h"
#include "names/registry.h"
#include "support/store_fixture.h"

namespace sorvik::search {
namespace {

using namespace sorvik::names;

using query::SearchQuery;
using names::testing::make_store;

constexpr std::int64_t kNow = 1'800'000'000;

class FixedClock : public Clock {
 public:
  std::int64_t now_unix() const override { return kNow; }
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds) override {}
};

class NameSearch : public ::testing::Test {
 protected:
  void SetUp() override { set_clock_for_testing(&clock_); }
  void TearDown() override {
    set_clock_for_testing(nullptr);
    clear_name_indexes();
  }
  FixedClock clock_;
};

SearchQuery query(std::string text, std::string sort = "relevance", std::uint64_t limit = 100) {
  SearchQuery q;
  q.query = std::move(text);
  q.sort = query::sort_key_of(sort);
  q.limit = limit;
  return q;
}

std::vector<std::string> names(const std::vector<NameHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.path.substr(h.path.rfind('/') + 1));
  return out;
}

TEST_F(NameSearch, ScoreTable) {
  const auto s = make_store({{"report.pdf", 0, kNow}, {"report_2023.xlsx", 0, kNow}, {"my-report.txt", 0, kNow},
                             {"myreport.txt", 0, kNow}, {"old.txt", 0, kNow - 20 * 31536000}, {"new.txt", 0, kNow + 99}});
  const auto terms = score_terms("Report");
  auto score = [&](const char* name, const std::vector<std::string>& t) {
    return name_score(s, *find_path(s, std::string("/mnt/d/") + name, false), t, kNow);
  };
  EXPECT_FLOAT_EQ(score("report.pdf", terms), static_cast<float>(4 - 0.06));
  EXPECT_FLOAT_EQ(score("report_2023.xlsx", terms), static_cast<float>(3 - 0.11));
  EXPECT_FLOAT_EQ(score("my-report.txt", terms), static_cast<float>(2 - 0.09));
  EXPECT_FLOAT_EQ(score("myreport.txt", terms), static_cast<float>(1 - 0.08));
  EXPECT_FLOAT_EQ(score("report.pdf", score_terms("report.pdf")), static_cast<float>(4 - 0.06));
  EXPECT_FLOAT_EQ(score("old.txt", {}), static_cast<float>(-0.03 - 0.5));
  EXPECT_FLOAT_EQ(score("new.txt", {}), static_cast<float>(-0.03));
  EXPECT_TRUE(score_terms("r?p %x ext:pdf -neg | other").empty());
  EXPECT_EQ(score_terms("\"Annual Report\" b"), (std::vector<std::string>{"annual report", "b"}));
}

TEST_F(NameSearch, RelevanceRanksAndBreaksTies) {
  const auto s = make_store({{"z/report.pdf", 0, kNow}, {"a/report.pdf", 0, kNow}, {"myreport.txt", 0, kNow},
                             {"report_2023.xlsx", 0, kNow}});
  const auto hits = search_name_index(s, query("report"));
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0].path, "/mnt/d/a/report.pdf");  // equal scores: path order
  EXPECT_EQ(hits[1].path, "/mnt/d/z/report.pdf");
  EXPECT_EQ(names(hits), (std::vector<std::string>{"report.pdf", "report.pdf", "report_2023.xlsx", "myreport.txt"}));
  EXPECT_EQ(hits[2].ext, "xlsx");
  for (const char* other : {"runs_desc", "ctime", "size", ""}) {
    EXPECT_EQ(names(search_name_index(s, query("report", other))), names(hits)) << other;
  }
  EXPECT_TRUE(search_name_index(s, query("report", "relevance", 0)).empty());
}

TEST_F(NameSearch, EverySortOrder) {
  const auto s = make_store({{"b/", 0, 30, 3}, {"b/alpha.TXT", 5, 10, 9}, {"Beta", 5, 20, 1}, {"a", 0, 20, 2},
                             {"ab", 9, 40, 4}});
  using V = std::vector<std::string>;
  struct Case {
    const char* sort;
    V order;
  } cases[] = {
      {"name", {"a", "ab", "alpha.TXT", "b", "Beta"}},
      {"name_asc", {"a", "ab", "alpha.TXT", "b", "Beta"}},
      {"name_desc", {"Beta", "b", "alpha.TXT", "ab", "a"}},
      {"mtime", {"ab", "b", "Beta", "a", "alpha.TXT"}},  // a and Beta tie: path order
      {"mtime_desc", {"ab", "b", "Beta", "a", "alpha.TXT"}},
      {"mtime_asc", {"alpha.TXT", "Beta", "a", "b", "ab"}},
      {"ctime_desc", {"alpha.TXT", "ab", "b", "a", "Beta"}},
      {"ctime_asc", {"Beta", "a", "b", "ab", "alpha.TXT"}},
      {"size_asc", {"a", "b", "Beta", "alpha.TXT", "ab"}},  // folders and empty files first, path order
      {"size_desc", {"ab", "Beta", "alpha.TXT", "a", "b"}},
      {"path_asc", {"Beta", "a", "ab", "b", "alpha.TXT"}},  // byte order: upper case first; folder before contents
      {"path_desc", {"alpha.TXT", "b", "ab", "a", "Beta"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(search_name_index(s, query("", c.sort))), c.order) << c.sort;
  // Paging: rows offset .. offset + limit - 1.
  SearchQuery page = query("", "name", 2);
  page.offset = 1;
  EXPECT_EQ(names(search_name_index(s, page)), (V{"ab", "alpha.TXT"}));
  page.offset = std::numeric_limits<std::uint64_t>::max();  // offset + limit would overflow
  EXPECT_TRUE(search_name_index(s, page).empty());
  for (const auto& h : search_name_index(s, query("", "name"))) EXPECT_EQ(h.score, 0.0);
}

TEST_F(NameSearch, SearchNamesMergesStoresWithIds) {
  register_name_index(std::make_shared<NameIndex>(
      3, make_store({{"a1", 0, 30}, {"a2", 0, 20}, {"a3", 0, 10}}, "/mnt/a/"), std::nullopt));
  register_name_index(std::make_shared<NameIndex>(4, make_store({{"b1", 0, 25}}, "/mnt/b/"), std::nullopt));
  auto paths = [](const std::vector<search::Hit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.path);
    return out;
  };
  EXPECT_EQ(paths(search_names(query(""))), (std::vector<std::string>{"/mnt/a/a1", "/mnt/b/b1", "/mnt/a/a2", "/mnt/a/a3"}));
  EXPECT_EQ(paths(search_names(query("", "mtime"))),
            (std::vector<std::string>{"/mnt/a/a1", "/mnt/b/b1", "/mnt/a/a2", "/mnt/a/a3"}));
  SearchQuery one = query("");
  one.folder_id = 4;
  const auto hits = search_names(one);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, -((std::int64_t{4} << 32) + 1));
  one.folder_id = 99;
  EXPECT_TRUE(search_names(one).empty());
  EXPECT_EQ(name_hit_id(3, 0), -(3 * 4294967296LL + 1));
  EXPECT_EQ(name_hit_id(3, 1), -(3 * 4294967296LL + 2));
  SearchQuery paged = query("", "mtime", 2);
  paged.offset = 1;
  EXPECT_EQ(search_names(paged).size(), 3u);  // offset + limit rows, the page is cut by the caller
}

// A store spanning several scan pieces whose best scores tie by the thousand: every page must
// equal the brute-force ranking (every match scored, sorted with the tie-breaks, then cut), so
// no piece may drop a candidate that ties with the page's last row.
TEST_F(NameSearch, RelevancePageMatchesBruteForceOverTies) {
  static const char* const words[] = {"re", "pre", "area", "re.txt", "red", "more", "x"};
  std::vector<names::testing::Item> items;
  for (std::uint32_t i = 0; i < 120'000; ++i) {
    const std::string word = words[i % 7];
    const std::string name = (i % 3 == 0) ? word : word + "_" + std::to_string(10000 + i % 90000);
    const std::int64_t mtime = kNow - (i % 5 == 0 ? 2 * 31536000 : 0);
    items.push_back({"d" + std::to_string(i % 37) + "/s" + std::to_string(i % 11) + "/" + name + std::to_string(i / 90000), 0, mtime});
  }
  const auto s = make_store(items);
  for (const char* text : {"re", "r", "re pre"}) {
    SearchQuery all = query(text, "relevance", s.count());
    std::vector<Candidate> brute;
    for (const auto& h : search_name_index(s, all)) brute.push_back({name_score(s, h.entry, score_terms(text), kNow), h.entry});
    std::sort(brute.begin(), brute.end(), [&](const Candidate& a, const Candidate& b) {
      return compare_candidates(s, SortKey::Relevance, a, b) < 0;
    });
    ASSERT_GT(brute.size(), 2000u) << text;
    const struct { std::uint64_t limit, offset; } pages[] = {{300, 0}, {50, 250}, {1, 0}, {1500, 100}};
    for (const auto& pg : pages) {
      SearchQuery q = query(text, "relevance", pg.limit);
      q.offset = pg.offset;
      const auto hits = search_name_index(s, q);
      ASSERT_EQ(hits.size(), pg.limit) << text;
      for (std::size_t r = 0; r < hits.size(); ++r) {
        ASSERT_EQ(hits[r].entry, brute[pg.offset + r].entry) << text << " row " << pg.offset + r;
      }
    }
  }
}

}  // namespace
}  // namespace sorvik::search
