// The run-wise literal scan behind counts and searches of plain words: its answers must equal
// a per-entry reference on a random store whose names take every folding route (unchanged,
// capitals only, Unicode folding that creates ASCII letters), whose name bytes are no longer
// back to back after renames and insertions, and whose words straddle names and extensions.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <tbb/global_control.h>

#include "core/clock.h"
#include "search/name_count.h"
#include "names/finish.h"
#include "search/literal_scan.h"
#include "search/name_matcher.h"
#include "search/name_search.h"
#include "query/name_filter.h"
#include "text/text.h"

namespace sorvik::search {
namespace {

using namespace sorvik::names;

using query::SearchQuery;

constexpr std::int64_t kNow = 1'700'000'000;

class FixedClock : public Clock {
 public:
  std::int64_t now_unix() const override { return kNow; }
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds) override {}
};

NameStore random_store(std::uint32_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  // "\xE2\x84\xAA" is the Kelvin sign, which folds to an ASCII k; "e\xCC\x81" is a decomposed
  // accent that folds to a composed one; "\xC3\x89" is a capital E with acute.
  const std::vector<std::string> parts = {"re", "Re", "RE", "port", "k", "\xE2\x84\xAA", "e\xCC\x81",
                                          "\xC3\x89", "\xEB\xB3\xB4\xEA\xB3\xA0", "_", "1", "x", "b", "c"};
  const std::vector<std::string> exts = {"", ".re", ".PDF", ".bc", ".k"};
  NameStore s("/r/", n);
  std::vector<std::uint32_t> dirs;
  for (std::uint32_t i = 0; i < n; ++i) {
    const bool dir = dirs.size() < 16 || rng() % 9 == 0;
    std::string name;
    for (int k = static_cast<int>(rng() % 5); k >= 0; --k) name += parts[rng() % parts.size()];
    if (!dir) name += exts[rng() % exts.size()];
    if (rng() % 50 == 0) name = "." + name;
    const std::uint32_t parent = dirs.empty() || rng() % 32 == 0 ? NO_ENTRY : dirs[rng() % dirs.size()];
    const auto e = append_entry(s, {.name = name, .mtime = 1'600'000'000 + static_cast<std::int64_t>(rng() % 1000),
                                    .parent = parent, .is_dir = dir, .listed = rng() % 25 != 0});
    if (dir) dirs.push_back(e);
  }
  build_tree_links(s);
  // Edits after finishing: renamed entries keep their number but their names move to the end
  // of the byte array; inserted entries come last; removed subtrees are skipped.
  for (int k = 0; k < 300; ++k) {
    const auto e = static_cast<std::uint32_t>(rng() % s.count());
    set_entry_name(s, e, parts[rng() % parts.size()] + "Re" + parts[rng() % parts.size()] + ".bc");
  }
  for (int k = 0; k < 200; ++k) {
    insert_entry(s, dirs[rng() % dirs.size()], parts[rng() % parts.size()] + "port" + exts[rng() % exts.size()],
                 {.size = 1, .mtime = 1'600'000'000}, false);
  }
  for (int k = 0; k < 20; ++k) mark_subtree_removed(s, full_path(s, static_cast<std::uint32_t>(rng() % s.count())));
  return s;
}

// Entries that pass the entry test, asked one by one without the literal scan.
std::vector<std::uint32_t> reference(const NameStore& s, const SearchQuery& q) {
  const auto f = query::compile_name_filter(q);
  const auto terms = fold_terms(q.path_terms);
  std::vector<std::uint32_t> out;
  if (f.kind == search::NameFilter::Kind::NoMatch) return out;
  for (std::uint32_t i = 0; i < s.count(); ++i) {
    if (entry_matches(s, q, f, terms, nullptr, i)) out.push_back(i);
  }
  return out;
}

TEST(LiteralScan, FindsWhatTheFoldedNamesHold) {
  const NameStore s = random_store(30000, 3);
  for (const char* needle : {"r", "re", "rep", "report", "k", "\xC3\xA9", "_1", "bc", "\xEB\xB3\xB4", "pdf", "eb"}) {
    std::vector<std::uint32_t> expected;
    for (std::uint32_t i = 0; i < s.count(); ++i) {
      if (s.folded_name(i).find(needle) != std::string_view::npos) expected.push_back(i);
    }
    std::vector<std::uint32_t> found;
    const LiteralScan scan(needle);
    // Uneven pieces, as the pool may cut them.
    for (std::uint32_t b = 0; b < s.count(); b += 7777) scan.find(s, b, std::min(s.count(), b + 7777), false, found);
    EXPECT_EQ(found, expected) << needle;
  }
}

TEST(LiteralScan, CountsAndSearchesEqualTheReference) {
  FixedClock clock;
  set_clock_for_testing(&clock);
  const NameStore s = random_store(70000, 11);
  struct Case {
    const char* query;
    std::vector<std::string> path_terms;
    bool ext_filter;
  } cases[] = {
      {"re", {}, false},          {"k", {}, false},          {"REPORT", {}, false},   {"\xC3\xA9", {}, false},
      {"re port", {}, false},     {"re -k", {}, false},      {"re.bc", {}, false},    {"re", {"port"}, false},
      {"port", {"k"}, false},     {"re", {}, true},          {"re | k", {}, false},     {"\"re port\"", {}, false},
      {"eb", {}, false},          {"re%k", {}, false},
  };
  for (const auto& c : cases) {
    SearchQuery q;
    q.query = c.query;
    q.path_terms = c.path_terms;
    if (c.ext_filter) q.ext_filter = {"bc"};
    const auto expected = reference(s, q);
    EXPECT_EQ(count_name_matches(s, q), expected.size()) << c.query;
    {
      tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
      EXPECT_EQ(count_name_matches(s, q), expected.size()) << c.query;
    }
    // Pages in two orders, against the reference matches sorted by the candidate order.
    for (const SortKey sort : {SortKey::Relevance, SortKey::Name, SortKey::PathAsc}) {
      const auto terms = is_relevance_sort(sort) ? score_terms(q.query) : std::vector<std::string>{};
      std::vector<Candidate> all;
      for (const auto i : expected) all.push_back({is_relevance_sort(sort) ? name_score(s, i, terms, kNow) : 0.0f, i});
      std::sort(all.begin(), all.end(), [&](const Candidate& a, const Candidate& b) {
        return compare_candidates(s, sort, a, b) < 0;
      });
      q.sort = sort;
      q.offset = 5;
      q.limit = 40;
      const auto hits = search_name_index(s, q);
      std::vector<std::uint32_t> got, want;
      for (const auto& h : hits) got.push_back(h.entry);
      for (std::size_t k = 5; k < std::min<std::size_t>(all.size(), 45); ++k) want.push_back(all[k].entry);
      EXPECT_EQ(got, want) << c.query << " " << static_cast<int>(sort);
    }
  }
  set_clock_for_testing(nullptr);
}

TEST(LiteralScan, RequiredLiteral) {
  auto literal = [](const char* text) {
    SearchQuery q;
    q.query = text;
    return required_folded_literal(query::compile_name_filter(q));
  };
  EXPECT_EQ(literal("Re porting"), "porting");  // the longest plain word of the group
  EXPECT_EQ(literal("report.PDF"), "report");   // a dotted word's part before the dot
  EXPECT_EQ(literal("re | k"), std::nullopt);   // alternatives: no single literal
  EXPECT_EQ(literal("re%t"), std::nullopt);     // wildcards match the whole name
  EXPECT_EQ(literal("\"annual report\""), std::nullopt);
  EXPECT_EQ(literal("a/b%"), std::nullopt);
}

}  // namespace
}  // namespace sorvik::search
