// The bounded relevance ranking on a real database: with no more matches than the bound a page
// is exactly the fully ranked page; past it the page ranks the most recently indexed matches
// that pass the filters and the rest follows newest first, so that pages taken one after the
// other agree with one long page and together hold every match once.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "names/registry.h"
#include "search/content_query.h"
#include "search/count_command.h"
#include "seeded_db.h"

namespace sorvik::search {
namespace {

using testing::Doc;
using testing::make_query;

constexpr std::int64_t T = 1'700'000'000;

class BoundedRank : public ::testing::Test {
 protected:
  void SetUp() override {
    names::clear_name_indexes();
    folder_ = seeded_.folder("/data/");
    // Written in three batches so rowids (indexing order) differ from modification order; every
    // document holds "report", with different frequencies, title words and ages.
    for (int batch = 0; batch < 3; ++batch) {
      std::vector<Doc> docs;
      for (int i = 0; i < 20; ++i) {
        const int k = batch * 20 + i;
        std::string content = "report";
        for (int r = 0; r < k % 5; ++r) content += " report";
        const char* ext = k % 3 == 0 ? "pdf" : "txt";
        const std::string name = k % 7 == 0 ? fmt::format("report {}.{}", k, ext) : fmt::format("doc {}.{}", k, ext);
        docs.push_back({"/data/" + name, content + " filler", T - (k * 7919 % 60) * 86'400 * 30, 10});
      }
      seeded_.add(folder_, docs);
    }
    seeded_.opened("/data/doc 45.txt", 9);
  }

  std::vector<Hit> page(SearchQuery q, std::int64_t bound) {
    auto r = search_documents(seeded_.db(), q, bound);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : std::vector<Hit>{};
  }

  static std::vector<std::int64_t> ids(const std::vector<Hit>& hits) {
    std::vector<std::int64_t> out;
    for (const auto& h : hits) out.push_back(h.id);
    return out;
  }

  testing::SeededDb seeded_;
  std::int64_t folder_ = 0;
};

TEST_F(BoundedRank, AtOrBelowTheBoundEveryPageIsTheFullRanking) {
  for (const auto& [offset, limit] : std::vector<std::pair<int, int>>{{0, 100}, {0, 7}, {7, 7}, {55, 10}}) {
    const auto q = make_query("report", "relevance", limit, offset);
    EXPECT_EQ(ids(page(q, 60)), ids(page(q, 0))) << offset << "+" << limit;
    EXPECT_EQ(ids(page(q, 1000)), ids(page(q, 0))) << offset << "+" << limit;
  }
}

TEST_F(BoundedRank, PastTheBoundTheNewestCandidatesAreRankedAndTheRestFollows) {
  constexpr std::int64_t kBound = 25;
  const auto full = page(make_query("report", "relevance", 1000), 0);
  ASSERT_EQ(full.size(), 60u);
  std::vector<std::int64_t> all_ids = ids(full);
  std::sort(all_ids.rbegin(), all_ids.rend());
  const std::int64_t cut = all_ids[kBound - 1];

  // Expected: the full ranking restricted to the candidates, then the others by rowid, newest first.
  std::vector<std::int64_t> want;
  for (const auto& h : full) {
    if (h.id >= cut) want.push_back(h.id);
  }
  for (const auto id : all_ids) {
    if (id < cut) want.push_back(id);
  }
  const auto whole = page(make_query("report", "relevance", 1000), kBound);
  EXPECT_EQ(ids(whole), want);

  // Pages of 7 (one straddles the bound) agree with the long page and hold every match once.
  std::vector<std::int64_t> paged;
  for (int offset = 0; offset < 70; offset += 7) {
    for (const auto id : ids(page(make_query("report", "relevance", 7, offset), kBound))) paged.push_back(id);
  }
  EXPECT_EQ(paged, want);
  EXPECT_EQ(std::set<std::int64_t>(paged.begin(), paged.end()).size(), 60u);
  auto counted = count_matches(seeded_.db(), make_query("report"));
  ASSERT_TRUE(counted);
  EXPECT_EQ(*counted, 60);
}

TEST_F(BoundedRank, CandidatesAreTheNewestThatPassTheFilters) {
  // Only every third document is a PDF: the candidates must be the newest PDFs, not the newest
  // matches of which few would pass, or the first page would come out short.
  constexpr std::int64_t kBound = 5;
  auto q = make_query("report", "relevance", 5);
  q.ext_filter = std::vector<std::string>{"pdf"};
  const auto first = page(q, kBound);
  ASSERT_EQ(first.size(), 5u);
  for (const auto& h : first) EXPECT_EQ(h.ext, "pdf") << h.path;

  auto all = q;
  all.limit = 100;
  const auto full = page(all, 0);
  ASSERT_EQ(full.size(), 20u);
  std::vector<std::int64_t> pdf_ids = ids(full);
  std::sort(pdf_ids.rbegin(), pdf_ids.rend());
  std::vector<std::int64_t> want;
  for (const auto& h : full) {
    if (h.id >= pdf_ids[kBound - 1]) want.push_back(h.id);
  }
  EXPECT_EQ(ids(first), want);
}

}  // namespace
}  // namespace sorvik::search

namespace sorvik::search {
namespace {

// Rows of one folder among several, in an order that has an index of its own, are read by
// walking that index: the plan never sorts every row of the folder (a million for a large one).
TEST(FolderListing, WalksTheOrderIndexInsteadOfSortingTheFolder) {
  names::clear_name_indexes();
  testing::SeededDb seeded;
  std::vector<std::int64_t> folders;
  for (int f = 0; f < 10; ++f) {
    const std::string root = fmt::format("/data{}/", f);
    folders.push_back(seeded.folder(root));
    std::vector<Doc> docs;
    for (int i = 0; i < 300; ++i) docs.push_back({fmt::format("{}file {} report.txt", root, i), "", T - i, 10 + i});
    seeded.add(folders.back(), docs);
  }
  {
    auto w = seeded.db().writer();
    ASSERT_TRUE(w->exec("ANALYZE"));
  }
  struct Case {
    const char* query;
    SearchMode mode;
    const char* sort;
  };
  const Case cases[] = {{"re", SearchMode::Title, "relevance"}, {"re%", SearchMode::All, "relevance"},
                        {"ext:txt", SearchMode::All, "path_desc"}, {"re", SearchMode::Title, "name"},
                        {"re", SearchMode::Title, "size_asc"},     {"re", SearchMode::Title, "mtime_desc"}};
  for (const auto& c : cases) {
    auto q = make_query(c.query, c.sort, 300);
    q.mode = c.mode;
    q.folder_id = folders[3];
    auto conn = seeded.db().read_connection();
    auto plan = conn->prepare("EXPLAIN QUERY PLAN " + listing_sql(q, true));
    ASSERT_TRUE(plan) << plan.error().text();
    std::string steps;
    while (true) {
      auto row = plan->step();
      ASSERT_TRUE(row);
      if (!*row) break;
      steps += plan->column_text(3) + "; ";
    }
    EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos) << c.query << " " << c.sort << ": " << steps;
    auto hits = search_documents(seeded.db(), q);
    ASSERT_TRUE(hits);
    EXPECT_EQ(hits->size(), 300u) << c.query << " " << c.sort;
    for (const auto& h : *hits) EXPECT_TRUE(h.path.starts_with("/data3/")) << h.path;
  }
}

}  // namespace
}  // namespace sorvik::search
