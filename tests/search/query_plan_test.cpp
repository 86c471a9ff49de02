// What a request plans into: the form, the match or the listing terms, the order, the bound,
// the folders left to name stores, and the name stores' side.
#include <gtest/gtest.h>

#include <limits>

#include "search/query_plan.h"
#include "seeded_db.h"

namespace sorvik::search {
namespace {

using testing::make_query;

constexpr std::int64_t kNow = 1'700'000'000;

PlanMoment moment(bool names_done = true, std::vector<std::int64_t> stored = {}) {
  return PlanMoment{names_done, std::move(stored), kNow, {}, {}};
}

struct PlanCase {
  const char* query;
  SearchMode mode;
  const char* sort;
  PlanForm form;
  const char* match;  // the MATCH text of the full-text form
  const char* like;   // the LIKE pattern of the listing form
  const char* order;  // "relevance" for the relevance order at kNow
  bool opened_first;
  bool whole_listing;
};

TEST(QueryPlan, FormMatchAndOrder) {
  const auto L = PlanForm::Listing;
  const auto F = PlanForm::FullText;
  const auto A = SearchMode::All;
  const PlanCase cases[] = {
      {"report", A, "relevance", F, R"(("report"* OR {title_ng}: "re ep po or rt"))", "", "relevance", false, false},
      {"report", SearchMode::Body, "relevance", F, R"({content}: "report"*)", "", "relevance", false, false},
      {"report", A, "mtime_desc", F, R"(("report"* OR {title_ng}: "re ep po or rt"))", "", "d.mtime DESC", false,
       false},
      // Opened first is a listing order only: in the full-text form it is an ORDER BY.
      {"report", A, "runs_desc", F, R"(("report"* OR {title_ng}: "re ep po or rt"))", "",
       "COALESCE(rh.count, 0) DESC, d.mtime DESC", false, false},
      {"-copy", A, "relevance", F, "", "", "relevance", false, false},
      {"", A, "relevance", L, "", "%", "d.mtime DESC", false, true},
      {" % ", A, "runs_desc", L, "", "%", "COALESCE(rh.count, 0) DESC, d.mtime DESC", true, true},
      {"rep?rt", A, "relevance", L, "", "%rep_rt%", "d.path ASC", false, false},
      {"50% %", A, "relevance", L, "", "%50% %", "d.path ASC", false, false},
      {"% -x", A, "relevance", L, "", "% -x%", "d.mtime DESC", false, false},
      {"ext:pdf", A, "size_asc", L, "", "%ext:pdf%", "d.size ASC, d.id ASC", false, false},
      {"Report", SearchMode::Title, "relevance", L, "", "%Report%", "d.path ASC", false, false},
      {"a_b%", A, "runs_desc", L, "", "%a\\_b%", "COALESCE(rh.count, 0) DESC, d.mtime DESC", true, false},
  };
  for (const auto& c : cases) {
    SearchQuery q = make_query(c.query, c.sort);
    q.mode = c.mode;
    const QueryPlan p = plan_query(q, moment());
    SCOPED_TRACE(c.query);
    EXPECT_EQ(p.form, c.form);
    EXPECT_EQ(p.match, c.match);
    EXPECT_EQ(p.like, c.like);
    EXPECT_EQ(p.order, std::string_view(c.order) == "relevance" ? relevance_order(kNow) : c.order);
    EXPECT_EQ(p.explicit_order.has_value(), std::string_view(c.sort) != "relevance");
    EXPECT_EQ(p.opened_first, c.opened_first);
    EXPECT_EQ(p.whole_listing, c.whole_listing);
  }
}

TEST(QueryPlan, NameOrderFollowsTheBackfill) {
  const SearchQuery q = make_query("report", "name");
  EXPECT_EQ(plan_query(q, moment(true)).order, "d.name COLLATE NOCASE ASC, d.id ASC");
  EXPECT_EQ(plan_query(q, moment(false)).order, "COALESCE(d.name, file_name(d.path)) COLLATE NOCASE ASC, d.id ASC");
}

TEST(QueryPlan, FoldersOfNameStores) {
  SearchQuery q = make_query("report");
  const QueryPlan all = plan_query(q, moment(true, {3, 7}));
  EXPECT_TRUE(all.documents);
  EXPECT_NE(all.filters.find("AND d.folder_id NOT IN (3,7)"), std::string::npos);
  q.folder_id = 7;
  EXPECT_FALSE(plan_query(q, moment(true, {3, 7})).documents);
  q.folder_id = 8;
  EXPECT_TRUE(plan_query(q, moment(true, {3, 7})).documents);
}

TEST(QueryPlan, CachedOnlyWithoutUserTextOrNumbers) {
  struct Case {
    const char* query;
    bool dated;
    bool cacheable;
  };
  const Case cases[] = {
      {"report", false, true},     // the MATCH text is bound
      {"report", true, false},     // the date is in the text
      {"%", false, true},          // no terms
      {"rep%rt", false, false},    // the LIKE literal is in the text
      {"report.pdf", false, false},  // the file-name word is in the filters
  };
  for (const auto& c : cases) {
    SearchQuery q = make_query(c.query);
    if (c.dated) q.mtime_before = 999;
    EXPECT_EQ(plan_query(q, moment()).cacheable, c.cacheable) << c.query << " " << c.dated;
  }
  SearchQuery title = make_query("rep%rt");
  title.mode = SearchMode::Title;  // the pattern is bound as ?1
  EXPECT_TRUE(plan_query(title, moment()).cacheable);
}

TEST(QueryPlan, BoundsAndTheRowsFromTheFirst) {
  SearchQuery q = make_query("report", "relevance", 50, 20);
  const QueryPlan p = plan_query(q, moment());
  EXPECT_EQ(p.limit, 50);
  EXPECT_EQ(p.offset, 20);
  EXPECT_EQ(p.rank_bound, kRankBound);
  const QueryPlan whole = from_first_row(p);
  EXPECT_EQ(whole.limit, 70);
  EXPECT_EQ(whole.offset, 0);
  EXPECT_EQ(whole.request.limit, 70u);
  EXPECT_EQ(whole.request.offset, 0u);
  EXPECT_EQ(whole.match, p.match);

  // A page end beyond the signed range stays a positive bound.
  q.offset = std::numeric_limits<std::uint64_t>::max() - 1;
  const QueryPlan huge = from_first_row(plan_query(q, moment()));
  EXPECT_EQ(huge.limit, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(huge.request.limit, std::numeric_limits<std::uint64_t>::max());
}

TEST(QueryPlan, NameSide) {
  SearchQuery q = make_query("Budget reports");
  q.path_terms = {"Docs", "", "ÄB"};
  const QueryPlan p = plan_query(q, moment());
  EXPECT_EQ(p.names.filter.kind, query::NameFilter::Kind::Terms);
  EXPECT_EQ(p.names.path_terms, (std::vector<std::string>{"docs", "äb"}));
  EXPECT_EQ(p.names.literal, "reports");
  q.mode = SearchMode::Body;  // content only: no name entry can match
  EXPECT_EQ(plan_query(q, moment()).names.filter.kind, query::NameFilter::Kind::NoMatch);
}

}  // namespace
}  // namespace sorvik::search
