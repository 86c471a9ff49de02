// Tests of the path text rules: names, parents, joining, subtree bounds and key comparison.
#include "paths/paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace sorvik::paths {
namespace {

// The name is whatever follows the last slash, so a path ending in a slash has an empty name
// rather than that of its folder.
TEST(Paths, FileNameOf) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/docs/a.txt", "a.txt"},
      {"/docs/", ""},
      {"a.txt", "a.txt"},
      {"x/y\\z", "y\\z"},  // a backslash is part of the name
      {"/", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(file_name_of(in), want) << in;
}

// Trailing separators go first and a run counts as one, so "/a/b//" gives "/a". The root and a
// bare relative name have no parent, which is told apart from the parent "/".
TEST(Paths, ParentOf) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/a/b", "/a"},
      {"/a/b//", "/a"},
      {"/a//b", "/a"},
      {"/a", "/"},
      {"//a", "/"},
      {"/mnt/data/", "/mnt"},
      {"a/b", "a"},
      {"/", std::nullopt},
      {"///", std::nullopt},
      {"a", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parent_of(in), want) << in;
}

TEST(Paths, JoinTrimAndRootForm) {
  EXPECT_EQ(join("/a", "b"), "/a/b");
  EXPECT_EQ(join("/", "b"), "/b");
  EXPECT_EQ(join("/mnt/data/", "b/c"), "/mnt/data/b/c");
  // Leading separators of the second part are dropped: it is appended to the base and does not
  // start again at the root.
  EXPECT_EQ(join("/a", "//b"), "/a/b");
  // With an empty side the other comes back as it is, with no separator added. Otherwise "b" would
  // turn into the absolute "/b".
  EXPECT_EQ(join("", "b"), "b");
  EXPECT_EQ(join("/a", ""), "/a");

  EXPECT_EQ(trim_trailing_separators("/a/b//"), "/a/b");
  // A path made of separators alone keeps one of them, since trimming them all would turn the root
  // into an empty path.
  EXPECT_EQ(trim_trailing_separators("///"), "/");
  EXPECT_EQ(trim_trailing_separators("a\\"), "a\\");
  EXPECT_EQ(trim_trailing_separators(""), "");

  EXPECT_EQ(with_trailing_separator("/mnt/data"), "/mnt/data/");
  EXPECT_EQ(with_trailing_separator("/mnt/data//"), "/mnt/data/");
  EXPECT_EQ(with_trailing_separator("/"), "/");
  // Empty text stays empty; adding a separator would make it the root.
  EXPECT_EQ(with_trailing_separator(""), "");

  EXPECT_TRUE(is_root_like("/"));
  // A mount folder counts as root-like when written with its final separator, and the same folder
  // without it does not.
  EXPECT_TRUE(is_root_like("/mnt/data/"));
  EXPECT_FALSE(is_root_like("/mnt/data"));
  EXPECT_FALSE(is_root_like(""));
}

TEST(Paths, ComponentsAndParentComponents) {
  // Empty parts vanish but "." is kept, so a caller that wants it gone has to use normalize.
  EXPECT_EQ(components("//a///b/./c/"), (std::vector<std::string_view>{"a", "b", ".", "c"}));
  EXPECT_TRUE(components("/").empty());
  EXPECT_EQ(components("a\\b/c"), (std::vector<std::string_view>{"a\\b", "c"}));

  EXPECT_TRUE(has_parent_component("/a/../b"));
  EXPECT_TRUE(has_parent_component("/a/.."));
  EXPECT_TRUE(has_parent_component(".."));
  // Two dots count when they are the whole component. In the next case the backslash belongs to
  // the name, so ".\.." is one ordinary component.
  EXPECT_FALSE(has_parent_component("/a/..b/c.."));
  EXPECT_FALSE(has_parent_component("/a/.\\../b"));
}

TEST(Paths, Normalize) {
  // Empty and "." components are dropped while ".." stays in place, unlike in checked_absolute,
  // which resolves it from the text.
  const std::pair<const char*, const char*> cases[] = {
      {"/home//u/./tmp/", "/home/u/tmp"}, {"/", "/"}, {"///", "/"}, {"", ""},
      {"a//b/", "a/b"}, {"/a/../b", "/a/../b"}, {"./a", "a"}, {"/a\\b", "/a\\b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize(in), want) << in;
}

// A stored path is in the subtree when lower <= path < upper, byte by byte, as SQLite's
// default collation compares.
bool in_bounds(const PrefixBounds& b, const std::string& p) { return b.lower <= p && p < b.upper; }

TEST(Paths, CheckedAbsolute) {
  using std::string_literals::operator""s;
  // A ".." at the root stays at the root, and "..." is an ordinary name. The s suffix on the last
  // two inputs keeps their zero byte; as plain literals they would end there, and "/a" would be
  // accepted.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/a", "/a"}, {"/a/", "/a"}, {"//a", "/a"}, {"/./a/.", "/a"}, {"/b/../a", "/a"},
      {"/", "/"}, {"///", "/"}, {"/..", "/"}, {"/../../a/b/..", "/a"}, {"/a/.../b", "/a/.../b"},
      {"", std::nullopt}, {"a/b", std::nullopt}, {" /a", std::nullopt}, {"./a", std::nullopt},
      {"/a\0x"s, std::nullopt}, {"\0/a"s, std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(checked_absolute(in), want) << in;
}

TEST(Paths, PrefixBounds) {
  // The upper bound swaps the final "/" (0x2F) for the next byte, "0" (0x30). Every path that
  // starts with "/a/b/" sorts at or above the lower bound and below the upper one.
  EXPECT_EQ(path_prefix_bounds("/a/b"), (PrefixBounds{"/a/b/", "/a/b0"}));
  EXPECT_EQ(path_prefix_bounds("/a/b//"), (PrefixBounds{"/a/b/", "/a/b0"}));
  EXPECT_EQ(path_prefix_bounds("/"), (PrefixBounds{"/", "0"}));
  EXPECT_EQ(path_prefix_bounds("///"), (PrefixBounds{"/", "0"}));
  EXPECT_EQ(path_prefix_bounds("/mnt/data/"), (PrefixBounds{"/mnt/data/", "/mnt/data0"}));

  const PrefixBounds b = path_prefix_bounds("/a/b");
  // Even a name starting with 0xFF is inside, because the comparison is settled earlier, at the
  // separator against "0".
  for (const std::string p : {"/a/b/", "/a/b/c", "/a/b//c", "/a/b/c/d.txt", "/a/b/\xC3\xA9",
                              "/a/b/\xFF"}) {
    EXPECT_TRUE(in_bounds(b, p)) << p;
  }
  // The folder itself is shorter than the lower bound and so outside. "/a/b.txt" falls below it
  // too, as "." is 0x2E, while "/a/b0" equals the upper bound, which is excluded.
  for (const std::string p : {"/a/b", "/a/b0", "/a/b2", "/a/b.txt", "/a/b\\c", "/a/bc", "/a/c",
                              "/a/B/c", "/a/a/z"}) {
    EXPECT_FALSE(in_bounds(b, p)) << p;
  }

  const PrefixBounds root = path_prefix_bounds("/");
  // Unlike "/a/b", the root lies within its own bounds, because its path already ends in the
  // separator.
  EXPECT_TRUE(in_bounds(root, "/"));
  EXPECT_TRUE(in_bounds(root, "/mnt/data/x"));
  EXPECT_FALSE(in_bounds(root, "relative"));
}

TEST(Paths, PathKey) {
  // Lower-casing looks at the position in the word: the first sigma becomes σ and the last one ς.
  EXPECT_EQ(path_key("/Docs/ΣΑΣ/Ä.TXT"), "/docs/σας/ä.txt");
  // The letter e followed by a combining accent becomes the single character é, so both spellings
  // share one key.
  EXPECT_EQ(path_key("/Cafe\u0301"), "/café");
  EXPECT_EQ(path_key("/A//B/"), "/a//b/");  // separators are kept as they are
  // A byte that is not valid UTF-8 turns into U+FFFD, so names that differ in such bytes alone get
  // the same key.
  EXPECT_EQ(path_key("/x\xFF"), "/x\xEF\xBF\xBD");
}

TEST(Paths, PathIsWithin) {
  struct Case {
    const char* path;
    const char* base;
    bool within;
    bool exactly;  // path_is_within_exactly: the same, with letter case and composition counting
  };
  // Whole components are compared, so "/ab" is not within "/a", and a path is within itself.
  // Accents still count: "/café" does not match "/cafe".
  const std::vector<Case> cases = {
      {"/A/b", "/a", true, false},
      {"/a", "/a/", true, true},
      {"/a", "/a", true, true},
      {"/a//b/", "/a/b", true, true},
      {"/a/./b", "/a/b", true, true},
      {"/x", "/", true, true},
      {"/", "/", true, true},
      {"/mnt/data/sub", "/mnt/data/", true, true},
      {"/Caf\u00C9/x", "/cafe\u0301", true, false},  // case and composition both ignored
      {"/\u212A", "/k", true, false},                // KELVIN SIGN lower-cases to k
      {"/x\xFE/y", "/X\xFF", true, false},           // bad bytes all read as U+FFFD
      {"/ab", "/a", false, false},
      {"/a", "/a/b", false, false},
      {"/b/a", "/a", false, false},
      {"/a\\b", "/a", false, false},  // a backslash does not separate
      {"a/b", "/a", false, false},    // relative and absolute never meet
      {"/a/b", "a", false, false},
      {"/café", "/cafe", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_is_within(c.path, c.base), c.within) << c.path << " within " << c.base;
    // The exact form still ignores repeated separators and "." components; what it adds is that
    // case, composition and invalid bytes must match.
    EXPECT_EQ(path_is_within_exactly(c.path, c.base), c.exactly) << c.path << " exactly within " << c.base;
  }
}

TEST(Paths, PathEquals) {
  EXPECT_TRUE(path_equals("/A/b/", "/a//B"));
  EXPECT_TRUE(path_equals("/Caf\u00E9", "/cafe\u0301"));
  // Being within is not enough for equality, so a parent and its child are tried in both orders.
  EXPECT_FALSE(path_equals("/a/b", "/a"));
  EXPECT_FALSE(path_equals("/a", "/a/b"));
}

TEST(Paths, PercentEncodingForUris) {
  // Slashes stay as they are and the Korean letter is written as its three UTF-8 bytes. The
  // percent sign itself becomes %25, or decoding could take it for the start of an escape.
  EXPECT_EQ(percent_encode_path("/a b/한~_.-x%"), "/a%20b/%ED%95%9C~_.-x%25");
  EXPECT_EQ(file_uri("/a b"), "file:///a%20b");
  // Lower-case hex digits are accepted although the encoder writes capitals.
  EXPECT_EQ(percent_decode("/a%20b/%ed%95%9C"), "/a b/한");
  EXPECT_EQ(percent_decode("/plain"), "/plain");
  // An escape cut short, or one with digits that are not hex, makes the whole decoding fail
  // instead of passing through as text.
  EXPECT_FALSE(percent_decode("/a%2"));
  EXPECT_FALSE(percent_decode("/a%zz"));
}

TEST(Paths, ShareAddresses) {
  struct Case {
    std::string text;
    bool ok;
    std::string host, share, rest;
  };
  // An address needs exactly two leading slashes, a host and a share that is not empty. A port
  // stays part of the host, and the rest comes without its leading slash.
  const std::vector<Case> cases = {
      {"//nas/docs/a/b.txt", true, "nas", "docs", "a/b.txt"},
      {"//nas:4450/docs", true, "nas:4450", "docs", ""},
      {"//nas/docs/", true, "nas", "docs", ""},
      {"//nas", false, "", "", ""},
      {"//nas/", false, "", "", ""},
      {"//nas//a", false, "", "", ""},
      {"///nas/docs", false, "", "", ""},
      {"/nas/docs", false, "", "", ""},
      {"\\\\nas\\docs", false, "", "", ""},
  };
  for (const auto& c : cases) {
    const auto a = parse_share_address(c.text);
    ASSERT_EQ(a.has_value(), c.ok) << c.text;
    // The refused cases end here, since there is no address to read the parts from.
    if (!a) continue;
    EXPECT_EQ(a->host, c.host) << c.text;
    EXPECT_EQ(a->share, c.share) << c.text;
    EXPECT_EQ(a->rest, c.rest) << c.text;
  }
  EXPECT_EQ(share_address("nas", "docs"), "//nas/docs");
}

}  // namespace
}  // namespace sorvik::paths
