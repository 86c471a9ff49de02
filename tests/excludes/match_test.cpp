// Exclusion keys, the wildcard test and is_excluded.
#include <gtest/gtest.h>

#include "excludes/excludes.h"

namespace sorvik::excludes {
namespace {

ExcludeRules rules(std::vector<std::string> folders, std::vector<std::string> patterns) {
  UserExcludes u;
  u.folders = std::move(folders);
  u.patterns = std::move(patterns);
  return compile_excludes(std::move(u));
}

TEST(ExclusionKey, NormalisedLowerCasedWithoutTrailingSeparators) {
  EXPECT_EQ(exclusion_key("/Data//"), "/data");
  EXPECT_EQ(exclusion_key("/data"), exclusion_key("/DATA/"));
  EXPECT_EQ(exclusion_key("/Cafe\xCC\x81"), "/caf\xC3\xA9");  // decomposed -> composed
  EXPECT_EQ(exclusion_key("/\xCE\xA3\xCE\x91\xCE\xA3"), "/\xCF\x83\xCE\xB1\xCF\x82");  // final sigma
  EXPECT_EQ(exclusion_key("/bad\xFF"), "/bad\xEF\xBF\xBD");
}

TEST(IsExcluded, Folders) {
  EXPECT_FALSE(is_excluded(rules({}, {}), "/", "/anything"));
  const ExcludeRules r = rules({"/Data/"}, {});
  for (const char* p : {"/Data", "/data/x.txt", "/DATA/sub/y", "/data/"}) EXPECT_TRUE(is_excluded(r, "/", p)) << p;
  for (const char* p : {"/Database/x", "/Dat", "/other/data"}) EXPECT_FALSE(is_excluded(r, "/", p)) << p;
  // Composed and decomposed spellings meet in the key.
  EXPECT_TRUE(is_excluded(rules({"/caf\xC3\xA9"}, {}), "/", "/Cafe\xCC\x81/menu.txt"));
  // A backslash is a name character: "/a\\b" excludes only that one name.
  EXPECT_FALSE(is_excluded(rules({"/a\\b"}, {}), "/", "/a/b"));
}

TEST(IsExcluded, PatternsBelowTheRootOnly) {
  const ExcludeRules tmp = rules({}, {"*.TMP"});
  for (const char* p : {"/w/a.tmp", "/w/A.TMP", "/w/.tmp", "/w/x.tmp/inner.txt"}) EXPECT_TRUE(is_excluded(tmp, "/w", p)) << p;
  EXPECT_FALSE(is_excluded(tmp, "/w", "/w/a.tmp.bak"));

  const ExcludeRules nm = rules({}, {"node_modules"});
  EXPECT_TRUE(is_excluded(nm, "/work", "/work/app/node_modules"));
  EXPECT_TRUE(is_excluded(nm, "/work", "/work/app/node_modules/x/y.js"));
  // The root's own components are never tested, nor a path outside the root.
  EXPECT_FALSE(is_excluded(nm, "/work/node_modules/pkg", "/work/node_modules/pkg/index.js"));
  EXPECT_FALSE(is_excluded(nm, "/Work", "/work/node_modules"));
  EXPECT_FALSE(is_excluded(nm, "/work", "/work"));
  EXPECT_TRUE(is_excluded(nm, "/work/./", "/work//node_modules"));

  const ExcludeRules one = rules({}, {"?"});
  EXPECT_TRUE(is_excluded(one, "/r", "/r/x"));
  EXPECT_FALSE(is_excluded(one, "/r", "/r/dd/file.txt"));
  EXPECT_TRUE(is_excluded(one, "/r", "/r/a/inside.txt"));
  EXPECT_TRUE(is_excluded(one, "/r", "/r/\xED\x95\x9C"));  // one character, three bytes

  // Components are lower-cased but not normalised.
  EXPECT_FALSE(is_excluded(rules({}, {"caf\xC3\xA9"}), "/r", "/r/cafe\xCC\x81"));
}

TEST(Wildcard, Matches) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  const std::vector<Case> cases = {
      {"a*b*c", "abc", true},      {"a*b*c", "axxbyyc", true}, {"a*b*c", "acb", false}, {"*", "", true},
      {"?", "", false},            {"~$*", "~$doc.docx", true}, {"*.tmp", "x.tmp.bak", false},
      {"**a", "bba", true},        {"a?c", "abc", true},       {"a?c", "ac", false},
      {"\xED\x95\x9C*", "\xED\x95\x9C\xEA\xB8\x80", true},
  };
  for (const auto& c : cases) EXPECT_EQ(wildcard_match(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

}  // namespace
}  // namespace sorvik::excludes
