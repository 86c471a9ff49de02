// Search request decoding, preparation, the wildcard rule, the JSON form of a row and the
// merge of two sorted hit lists.
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "core/language.h"
#include "query/merge.h"
#include "query/requests.h"

namespace sorvik::query {
namespace {

using nlohmann::json;

// A key the decoder does not know is skipped rather than refused, and prepare_search_query then
// fills in whatever the request left out.
TEST(SearchArgs, QueryAloneGivesDefaults) {
  auto a = parse_search_args(R"({"query":"x","unknown":5})");
  ASSERT_TRUE(a) << a.error().text();
  const SearchQuery q = prepare_search_query(*a, a->query);
  EXPECT_EQ(q.sort, SortKey::Relevance);
  EXPECT_EQ(q.mode, SearchMode::All);
  EXPECT_EQ(q.limit, 5000u);
  EXPECT_EQ(q.offset, 0u);
  EXPECT_TRUE(q.ext_filter.empty() && q.path_terms.empty());
  EXPECT_FALSE(q.folder_id || q.mtime_after || q.mtime_before || q.size_min || q.size_max || q.only_dirs);
}

// Decoding is strict about number spelling: 10.0 and 1e3 are refused although their values are
// whole. 9223372036854775808 is one past the signed 64-bit maximum, and 18446744073709551616 one
// past the unsigned one. A mode object needs exactly one key, with null as its value, and mode
// names are case-sensitive.
TEST(SearchArgs, RefusesBadValues) {
  const char* bad[] = {
      R"({})",
      R"({"query":null})",
      R"({"query":3})",
      R"({"query":"x","limit":-1})",
      R"({"query":"x","limit":1.5})",
      R"({"query":"x","limit":10.0})",
      R"({"query":"x","offset":1e3})",
      R"({"query":"x","folder_id":9223372036854775808})",
      R"({"query":"x","folder_id":2.0})",
      R"({"query":"x","limit":18446744073709551616})",
      R"({"query":"x","mode":{"all":1}})",
      R"({"query":"x","mode":{}})",
      R"({"query":"x","mode":"All"})",
      R"({"query":"x","mode":1})",
      R"({"query":"x","mode":{"all":null,"body":null}})",
      R"({"query":"x","ext_filter":["pdf",3]})",
      R"({"query":"x","only_dirs":"yes"})",
      R"([])",
      R"(["q",null,null,null,null,null,null,null,null,null,null,null,null,null])",
      R"("just text")",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_search_args(text)) << text;
}

TEST(SearchArgs, AcceptsBothFormsAndRanges) {
  // In the array form the position selects the field, so the second element is the sort name.
  // Trailing elements may be left out.
  auto pos = parse_search_args(R"(["report","name_asc"])");
  ASSERT_TRUE(pos);
  EXPECT_EQ(pos->query, "report");
  EXPECT_EQ(pos->sort, "name_asc");

  auto full = parse_search_args(
      R"(["q","",{"title":null},-9223372036854775808,20000,18446744073709551615,["PDF"],0,5,-1,7,false,["a"]])");
  // The array above fills all 13 positions with edge values. Preparation caps the limit of 20000
  // at 10000 but keeps the offset as given.
  ASSERT_TRUE(full) << full.error().text();
  const SearchQuery q = prepare_search_query(*full, "q");
  EXPECT_EQ(q.sort, SortKey::Relevance);  // an empty name is the default order
  EXPECT_EQ(q.mode, SearchMode::Title);
  EXPECT_EQ(q.folder_id, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(q.limit, 10000u);
  EXPECT_EQ(q.offset, std::numeric_limits<std::uint64_t>::max());
  // Adding the limit of 10000 to this offset would wrap round to 9999, so page_end has to stop at
  // the largest value instead.
  EXPECT_EQ(page_end(q), std::numeric_limits<std::uint64_t>::max());  // no overflow
  EXPECT_EQ(q.ext_filter, std::vector<std::string>{"PDF"});
  EXPECT_EQ(q.only_dirs, false);

  for (const char* mode : {R"("body")", R"({"body":null})"}) {
    auto a = parse_search_args(std::string(R"({"query":"x","mode":)") + mode + "}");
    ASSERT_TRUE(a) << mode;
    EXPECT_EQ(a->mode, SearchMode::Body);
  }
  // A request built in code holds its whole numbers as signed JSON values.
  auto built = decode_search_args(json{{"query", "x"}, {"limit", 300}, {"offset", 0}});
  // Parsed text yields unsigned values for non-negative numbers, whereas C++ int literals yield
  // signed ones. The decoder must take both kinds and still refuse a negative signed value.
  ASSERT_TRUE(built) << built.error().text();
  EXPECT_EQ(built->limit, 300u);
  EXPECT_FALSE(decode_search_args(json{{"query", "x"}, {"limit", -1}}));

  auto null_mode = parse_search_args(R"({"query":"x","mode":null,"sort":null,"limit":0})");
  ASSERT_TRUE(null_mode);
  const SearchQuery nq = prepare_search_query(*null_mode, "x");
  // Null counts as not given for mode and sort. A limit of 0 is a real value and must not turn
  // into the default of 5000.
  EXPECT_EQ(nq.mode, SearchMode::All);
  EXPECT_EQ(nq.sort, SortKey::Relevance);
  EXPECT_EQ(nq.limit, 0u);
}

TEST(ValidateQuery, WildcardRule) {
  // The expected messages are English, so the language is switched for this test and the previous
  // one put back at the end.
  const auto old = exchange_ui_language(1);
  struct Case {
    const char* query;
    const char* error;  // nullptr: passes
  } cases[] = {
      {"%", "Can't search with wildcards only"},
      {"% ?", "Can't search with wildcards only"},
      {"\xE3\x80\x80%", "Can't search with wildcards only"},  // ideographic space
      {"a%", "Enter at least 2 characters besides wildcards"},
      {"? a", "Enter at least 2 characters besides wildcards"},
      {"ab%", nullptr},
      {"a", nullptr},
      {"", nullptr},
  };
  // Wildcards and white space do not count as characters. With a wildcard present, no remaining
  // character gives the first error and a single one gives the second. Without a wildcard even "a"
  // or an empty query passes.
  for (const auto& c : cases) {
    const auto r = validate_query(c.query);
    if (!c.error) {
      EXPECT_TRUE(r) << c.query;
    } else {
      ASSERT_FALSE(r) << c.query;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  exchange_ui_language(old);
}

TEST(HitJson, KeyOrder) {
  Hit h;
  h.id = -5;
  h.path = "/a/b.txt";
  h.ext = "txt";
  // Comparing the dumped text, not parsed JSON, pins the key order as well as the values.
  EXPECT_EQ(hit_to_json(h).dump(),
            R"({"id":-5,"path":"/a/b.txt","ext":"txt","has_content":false,"snippet":"","score":0.0,)"
            R"("mtime":0,"ctime":0,"size":0,"is_dir":false,"run_count":0})");
}

Hit row(std::string path, std::int64_t mtime = 0, std::int64_t size = 0) {
  Hit h;
  h.path = std::move(path);
  h.mtime = mtime;
  h.size = size;
  return h;
}

std::vector<std::string> paths_of(const std::vector<Hit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.path);
  return out;
}

TEST(MergeHits, InterleavesOrMergesByKey) {
  SearchQuery q;
  q.limit = 100;
  // Relevance order takes rows in turn, starting with the first list. Once one list runs out, the
  // rest of the other follows unchanged.
  EXPECT_EQ(paths_of(merge_hits({row("f1"), row("f2"), row("f3")}, {row("s1")}, q)),
            (std::vector<std::string>{"f1", "s1", "f2", "f3"}));
  EXPECT_EQ(paths_of(merge_hits({row("f1")}, {row("s1"), row("s2"), row("s3")}, q)),
            (std::vector<std::string>{"f1", "s1", "s2", "s3"}));
  q.sort = SortKey::MtimeDesc;
  // Time 9 comes first. "f" and "s" tie at 5, and on a tie the row of the first list wins.
  EXPECT_EQ(paths_of(merge_hits({row("f", 5)}, {row("t", 9), row("s", 5)}, q)),
            (std::vector<std::string>{"t", "f", "s"}));
  q.sort = SortKey::Name;
  // The path ending in a slash comes first. After it "alpha.txt" precedes "Zeta.txt", which shows
  // that directories and letter case are ignored: byte order would put "Z" before "a".
  EXPECT_EQ(paths_of(merge_hits({row("/b/Zeta.txt")}, {row("/c/"), row("/a/alpha.txt")}, q)),
            (std::vector<std::string>{"/c/", "/a/alpha.txt", "/b/Zeta.txt"}));
  q.sort = SortKey::SizeAsc;
  EXPECT_EQ(paths_of(merge_hits({row("a", 0, 10)}, {row("b", 0, -1)}, q)), (std::vector<std::string>{"b", "a"}));
  q.offset = 5;
  // An offset past the two merged rows gives an empty page, not an error.
  EXPECT_TRUE(merge_hits({row("a")}, {row("b")}, q).empty());
  q.offset = 0;
  q.limit = 0;
  EXPECT_TRUE(merge_hits({row("a")}, {}, q).empty());
}

}  // namespace
}  // namespace sorvik::query
