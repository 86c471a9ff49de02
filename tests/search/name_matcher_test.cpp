// Name matching: the entry test with its filters and term kinds, the wildcard matcher, the
// automaton, the per-folder cache, and counts checked against a brute-force reference.
#include <gtest/gtest.h>

#include <random>

#include <tbb/global_control.h>

#include "search/name_count.h"
#include "search/name_matcher.h"
#include "query/name_filter.h"
#include "support/store_fixture.h"
#include "text/text.h"

namespace sorvik::search {
namespace {

using namespace sorvik::names;

using search::SearchMode;
using query::SearchQuery;
using names::testing::make_store;

SearchQuery query(std::string text, SearchMode mode = SearchMode::All) {
  SearchQuery q;
  q.query = std::move(text);
  q.mode = mode;
  return q;
}

// Names (relative paths) of the entries that pass the entry test, in entry order.
std::vector<std::string> matches(const NameStore& s, const SearchQuery& q) {
  const auto f = query::compile_name_filter(q);
  const auto terms = fold_terms(q.path_terms);
  // The cache is optional. When one is built, the loop asks the entry test both with and without
  // it, so each test that calls this helper also checks that the two agree.
  const auto cache = build_dir_match_cache(s, q, f, terms);
  std::vector<std::string> out;
  // A filter that can match nothing is answered before any entry is tested.
  if (f.kind == search::NameFilter::Kind::NoMatch) return out;
  for (std::uint32_t i = 0; i < s.count(); ++i) {
    const bool direct = entry_matches(s, q, f, terms, nullptr, i);
    if (cache) {
      EXPECT_EQ(direct, entry_matches(s, q, f, terms, &*cache, i)) << full_path(s, i);
    }
    // Cuts off the store's root, so expected values read "Users/me" and not "/mnt/d/Users/me".
    if (direct) out.push_back(full_path(s, i).substr(s.root.size()));
  }
  return out;
}

using V = std::vector<std::string>;

TEST(Matching, TermKinds) {
  // A trailing slash makes a folder. The escaped bytes are two Hangul syllables of three UTF-8
  // bytes each.
  const auto s = make_store({{"report.pdf"}, {"Data.Backup/"}, {"Annual_Report-2024.xlsx"}, {"AnnualReport.xlsx"},
                             {"\xED\x95\x9C\xEA\xB8\x80"}, {".pdf"}, {"docs.pdf/"}, {"README"}, {"ab.txt"}, {"abc.txt"}});
  // A plain word searches a file's name without its extension but a folder's whole name, so "pdf"
  // finds only the folder docs.pdf. A word with a dot reaches across it: "port.pd" lies in
  // report.pdf. The quoted phrase needs a separator, which "_" is, so AnnualReport fails. In "a |
  // b -c" the exclusion covers both alternatives and drops abc.txt and Data.Backup. An exclusion
  // alone selects nothing.
  struct Case {
    const char* query;
    V expected;
  } cases[] = {
      {"report", {"report.pdf", "Annual_Report-2024.xlsx", "AnnualReport.xlsx"}},
      {"pdf", {"docs.pdf"}},
      {"report.pdf", {"report.pdf"}},
      {"port.pd", {"report.pdf"}},
      {"backup", {"Data.Backup"}},
      {"\"annual report\"", {"Annual_Report-2024.xlsx"}},
      {"%r?p%t%", {"report.pdf", "Annual_Report-2024.xlsx", "AnnualReport.xlsx"}},
      {"%\xED\x95\x9C?%", {"\xED\x95\x9C\xEA\xB8\x80"}},
      {"ext:PDF", {"report.pdf"}},
      {"a | b -c", {"Annual_Report-2024.xlsx", "AnnualReport.xlsx", "README", "ab.txt"}},
      {"-copy", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(matches(s, query(c.query)), c.expected) << c.query;
  EXPECT_EQ(matches(s, query("docs.pdf", SearchMode::Body)), V{});
  // A pattern with a slash is matched against the full path, here ignoring case, so "R%" finds
  // both report.pdf and README.
  EXPECT_EQ(matches(s, query("/mnt/d/R%", SearchMode::Title)), (V{"report.pdf", "README"}));
}

TEST(Matching, NonTextFilters) {
  auto s = make_store({{"a.pdf", 10, 100}, {"b.PDF", 0, 200}, {".pdf", 5, 300}, {"docs.pdf/", 0, 400}});
  // The store doesn't list this dot file by itself; without the flag it would be missing from
  // every result below.
  s.flags[*find_path(s, "/mnt/d/.pdf", false)] |= ENTRY_LISTED;
  SearchQuery q = query("");
  q.ext_filter = {"PDF"};
  EXPECT_EQ(matches(s, q), (V{"a.pdf", "b.PDF"}));  // .pdf has no extension, a folder none either
  q.ext_filter.clear();
  q.mtime_after = 0;
  q.mtime_before = 300;
  EXPECT_EQ(matches(s, q), (V{"a.pdf", "b.PDF"}));  // 0 ignored; the bound itself fails
  q = query("");
  // only_dirs has three states: unset takes both kinds, false only files, true only folders.
  q.only_dirs = false;
  EXPECT_EQ(matches(s, q), (V{"a.pdf", "b.PDF", ".pdf"}));
  q.only_dirs = true;
  EXPECT_EQ(matches(s, q), (V{"docs.pdf"}));
  q = query("");
  // A minimum of 0 still counts as a bound: the empty file b.PDF passes, while the folder drops
  // out.
  q.size_min = 0;
  EXPECT_EQ(matches(s, q), (V{"a.pdf", "b.PDF", ".pdf"}));  // folders fail any size bound
  // Both size bounds include their own value, so 5 to 5 finds the file of 5 bytes.
  q.size_min = 5;
  q.size_max = 5;
  EXPECT_EQ(matches(s, q), (V{".pdf"}));
}

TEST(Matching, PathTermsAreLiteral) {
  // The folders on the way are created too, which makes five entries: Users, Users/me, a.txt,
  // Other and b.txt.
  const auto s = make_store({{"Users/me/a.txt"}, {"Other/b.txt"}});
  SearchQuery q = query("");
  // The term is looked for in the full path, so a matching folder brings in everything below it.
  q.path_terms = {"users"};
  EXPECT_EQ(matches(s, q), (V{"Users", "Users/me", "Users/me/a.txt"}));
  q.path_terms = {"%user%"};
  EXPECT_EQ(matches(s, q), V{});
  q.path_terms = {"", ""};  // fold to nothing: no path terms at all
  EXPECT_EQ(matches(s, q).size(), 5u);
}

// The pattern comes first and must cover the whole text: "%a" fails on "BAC" because of the final
// C. ASCII case is ignored, and "?" takes one whole UTF-8 character, so three bytes satisfy one
// "?" but not two.
TEST(Wildcard, ByteMatcher) {
  EXPECT_TRUE(wildcard_match("%", ""));
  EXPECT_TRUE(wildcard_match("", ""));
  EXPECT_FALSE(wildcard_match("a", ""));
  EXPECT_TRUE(wildcard_match("%a%", "BAC"));
  EXPECT_FALSE(wildcard_match("%a", "BAC"));
  EXPECT_TRUE(wildcard_match("%r?p%t%", "REPORT"));
  EXPECT_TRUE(wildcard_match("?", "\xED\x95\x9C"));
  EXPECT_FALSE(wildcard_match("??", "\xED\x95\x9C"));
}

// Makes one element per byte, which suits ASCII patterns only; a multi-byte character falls apart
// into several elements.
std::vector<PatternElement> elements(std::string_view p) {
  std::vector<PatternElement> out;
  for (char c : p) {
    if (c == '%') out.push_back({PatternElement::Kind::Star, 0});
    else if (c == '?') out.push_back({PatternElement::Kind::Any, 0});
    else out.push_back({PatternElement::Kind::Char, static_cast<char32_t>(c)});
  }
  return out;
}

TEST(Automaton, StatesAndLimits) {
  const auto a = build_automaton(elements("%%abc%"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->accept, u128{1} << 5);  // stars collapse: %abc% has five elements
  // Feeds the bytes one at a time, as run_automaton does for a whole string. Once "abc" is seen,
  // the trailing star keeps the state accepting, so the extra 'z' changes nothing.
  u128 st = a->initial;
  for (char c : std::string_view("xabc")) st = a->step(st, a->mask_of(static_cast<unsigned char>(c)));
  EXPECT_TRUE(a->accepts(st));
  st = a->step(st, a->mask_of('z'));
  EXPECT_TRUE(a->accepts(st));
  EXPECT_FALSE(a->accepts(run_automaton(*a, a->initial, "xabz")));
  EXPECT_TRUE(a->accepts(run_automaton(*a, a->initial, "XABC")));
  const auto k = build_automaton(elements("%\xED\x95\x9C%"));  // bytes as elements: no match of the character
  // The accept bit sits at the number of elements, as 5 does above. With 127 elements it takes bit
  // 127, the highest of a u128; 130 elements don't fit.
  EXPECT_FALSE(build_automaton(elements(std::string(130, 'x'))));
  EXPECT_TRUE(build_automaton(elements(std::string(127, 'x'))));
  (void)k;
}

TEST(MatchCache, WhenItIsBuilt) {
  std::vector<names::testing::Item> items;
  // The remainder spreads the files evenly, 99 to each of dir0 to dir9.
  for (int i = 0; i < 990; ++i) items.push_back({"dir" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".txt"});
  const auto s = make_store(items);  // 1,000 entries: 10 folders and 990 files
  SearchQuery q = query("dir3");
  q.path_terms = {"dir"};
  const auto f = query::compile_name_filter(q);
  EXPECT_FALSE(build_dir_match_cache(s, q, f, fold_terms(q.path_terms)));  // 1 of 1,000 qualifies
  q.query = "f1";  // 111 + ... files qualify: at least one in eight
  const auto f2 = query::compile_name_filter(q);
  const std::size_t qualifying = matches(s, q).size();
  // One in eight of 1,000 entries is 125. The qualifying number is taken from matches() itself,
  // not written down by hand.
  EXPECT_EQ(build_dir_match_cache(s, q, f2, fold_terms(q.path_terms)).has_value(), qualifying >= 125);
  SearchQuery full = query("%dir3/%.txt%");
  const auto f3 = query::compile_name_filter(full);
  EXPECT_TRUE(build_dir_match_cache(s, full, f3, {}));
  // The only x in these names is in ".txt", which a plain word doesn't search, so no entry
  // qualifies.
  SearchQuery title = query("x", SearchMode::Title);
  title.path_terms = {"dir"};
  EXPECT_FALSE(build_dir_match_cache(s, title, query::compile_name_filter(title), {"dir"}));
  // Four patterns with a slash and five path terms make nine conditions on the path, and no cache
  // may be built for them.
  SearchQuery nine = query("%a/% %b/% %c/% %d/%");
  nine.path_terms = {"a", "b", "c", "d", "e"};
  const auto f9 = query::compile_name_filter(nine);
  EXPECT_FALSE(build_dir_match_cache(s, nine, f9, fold_terms(nine.path_terms)));
  // The files in dir3 are f3, f13 and so on to f983, which is 99. The folder itself has no slash
  // after its name and stays out.
  EXPECT_EQ(matches(s, full).size(), 99u);
}

TEST(MatchCache, DeepFoldersUseFullPaths) {
  std::string deep;
  // Nests 5,000 folders, so the path of the leaf is over 10,000 bytes long.
  for (int i = 0; i < 5000; ++i) deep += "d/";
  auto s = make_store({{deep + "leaf.txt"}, {"top/x.txt"}});
  SearchQuery q = query("%d/leaf%");
  const auto f = query::compile_name_filter(q);
  const auto cache = build_dir_match_cache(s, q, f, {});
  ASSERT_TRUE(cache);
  const auto leaf_dir = s.parent[*find_path(s, "/mnt/d/" + deep + "leaf.txt", false)];
  // Slots from chained_slots upwards are the ones not chained from folder to folder. The leaf's
  // folder must land there, and the count below must still find the leaf.
  EXPECT_GE(cache->dir_slot[leaf_dir], cache->chained_slots);
  EXPECT_EQ(count_name_matches(s, q), 1u);
}

// A reference for plain words and path terms, written without the matcher.
bool reference_match(const NameStore& s, std::uint32_t i, const std::string& word, const std::string& path_term) {
  // Both word and path_term must arrive folded, since only the store's side is folded here. The
  // word is sought in the name up to fold_source_len, the path term in the whole path, and an
  // empty path term sets no condition.
  if (!s.is_live(i)) return false;
  const std::string name(entry_name(s, i));
  const std::string stem = name.substr(0, fold_source_len(name, s.is_dir(i)));
  if (text::fold_text(stem).find(word) == std::string::npos) return false;
  return path_term.empty() || text::fold_text(full_path(s, i)).find(path_term) != std::string::npos;
}

TEST(Count, EqualsBruteForceOnRandomStore) {
  // The fixed seed builds the same store on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  const std::vector<std::string> parts = {"a", "B", "ab", "x", "\xED\x95\x9C", "\xEA\xB8\x80", "Z", "q"};
  auto word = [&] {
    std::string w;
    for (int k = 1 + static_cast<int>(rng() % 4); k > 0; --k) w += parts[rng() % parts.size()];
    return w;
  };
  NameStore s("/r/", 0);
  std::vector<std::uint32_t> dirs;
  for (int i = 0; i < 60000; ++i) {
    // The first 20 entries are forced to be folders, so that later ones have parents to choose
    // from; after that about one in eight is a folder.
    const bool dir = dirs.size() < 20 || rng() % 8 == 0;
    // NO_ENTRY puts an entry directly under the root. Testing for an empty list first also avoids
    // a remainder by zero.
    const std::uint32_t parent = dirs.empty() || rng() % 16 == 0 ? NO_ENTRY : dirs[rng() % dirs.size()];
    const std::string name = word() + (dir ? "" : (rng() % 2 ? ".txt" : ".Md"));
    const auto e = append_entry(s, {.name = name, .parent = parent, .is_dir = dir, .listed = rng() % 20 != 0});
    if (dir) dirs.push_back(e);
  }
  // Links are built once all entries are appended, and before subtrees are removed or anything is
  // counted.
  build_tree_links(s);
  for (int k = 0; k < 40; ++k) mark_subtree_removed(s, full_path(s, static_cast<std::uint32_t>(rng() % s.count())));

  struct Case {
    std::string query;
    std::string path_term;
  } cases[] = {{"ab", ""}, {"\xED\x95\x9C", ""}, {"b", "a"}, {"x", "\xEA\xB8\x80"}, {"ab", "/r/a"}, {"q", "zq"}};
  for (const auto& c : cases) {
    SearchQuery q = query(c.query);
    if (!c.path_term.empty()) q.path_terms = {c.path_term};
    std::uint64_t expected = 0;
    for (std::uint32_t i = 0; i < s.count(); ++i) expected += reference_match(s, i, text::fold_text(c.query), text::fold_text(c.path_term));
    EXPECT_EQ(count_name_matches(s, q), expected) << c.query << " / " << c.path_term;
    EXPECT_EQ(matches(s, q).size(), expected);  // also compares every entry with and without the cache
  }
  // Wildcards and full-path patterns: with and without the cache agree, and one thread agrees.
  for (const char* w : {"%a%b%", "a?b", "%/a%/%x%", "%\xED\x95\x9C%.md", "ext:txt -q"}) {
    SearchQuery q = query(w);
    q.path_terms = {"b"};
    // Counted first without a thread limit. The control object below allows one thread until the
    // end of this loop pass, so the next pattern starts unlimited again.
    const auto parallel = count_name_matches(s, q);
    EXPECT_EQ(parallel, matches(s, q).size()) << w;
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    EXPECT_EQ(count_name_matches(s, q), parallel) << w;
  }
  // Body mode doesn't look at names, so the name count is zero even for a word that many names
  // hold.
  EXPECT_EQ(count_name_matches(s, query("x", SearchMode::Body)), 0u);
}

}  // namespace
}  // namespace sorvik::search
