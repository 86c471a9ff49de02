// The query tokenizer, term groups, extension tokens and the compiled name filter.
#include <gtest/gtest.h>

#include "query/name_filter.h"
#include "query/tokenizer.h"

namespace sorvik::query {
namespace {

// Keeps only the text of each term and drops whether it was a phrase, which is why is_phrase has a
// check of its own below.
std::vector<std::string> texts(const std::vector<QueryTerm>& terms) {
  std::vector<std::string> out;
  for (const auto& t : terms) out.push_back(t.text);
  return out;
}

TEST(Tokenizer, SplitsAtWhiteSpaceAndControls) {
  // The control character \x07 splits like white space. The escape ends before the "g", which is
  // not a hexadecimal digit.
  const auto t = query_tokens("  alpha\tbeta\x07gamma  ");
  EXPECT_EQ(t, (std::vector<std::string_view>{"alpha", "beta", "gamma"}));
  // The three bytes are U+3000, the ideographic space, which counts as white space too.
  EXPECT_TRUE(query_tokens(" \t\xE3\x80\x80 ").empty());
}

TEST(TermGroups, GroupsNegationsAndPhrases) {
  struct Case {
    const char* query;
    // One row for each alternative. Rows are split at "|" or an upper-case OR, while a lower-case
    // "or" is an ordinary term; empty alternatives leave no row.
    std::vector<std::vector<std::string>> groups;
    std::vector<std::string> negated;
  } cases[] = {
      {"a | b", {{"a"}, {"b"}}, {}},
      {"a OR b", {{"a"}, {"b"}}, {}},
      {"a or b", {{"a", "or", "b"}}, {}},
      {"| a", {{"a"}}, {}},
      {"a |", {{"a"}}, {}},
      {"a | | b", {{"a"}, {"b"}}, {}},
      {"- -- -a -%", {}, {"a", "%"}},
      {"!!! ... ??? %", {{"???", "%"}}, {}},
      {"\"annual report\"", {{"annual report"}}, {}},
      {"\"annual report", {{"annual report"}}, {}},
      {"\" annual report \"", {{"annual report"}}, {}},
      {"\"\"", {}, {}},
      {"-\"old copy\" new", {{"new"}}, {"old copy"}},
      {"\"a\"b\"", {{"a\"b"}}, {}},
      {"\"x\"\"", {{"x"}}, {}},
      {"-a -b", {}, {"a", "b"}},
  };
  for (const auto& c : cases) {
    const auto g = parse_term_groups(c.query);
    std::vector<std::vector<std::string>> groups;
    for (const auto& row : g.groups) groups.push_back(texts(row));
    EXPECT_EQ(groups, c.groups) << c.query;
    EXPECT_EQ(texts(g.negated), c.negated) << c.query;
  }
  EXPECT_TRUE(parse_term_groups("\"annual report\"").groups[0][0].is_phrase);
}

TEST(ExtToken, ParsesExtensionLists) {
  using V = std::vector<std::string>;
  EXPECT_EQ(parse_ext_token("ext:PDF;Docx"), V({"pdf", "docx"}));
  EXPECT_EQ(parse_ext_token("EXT:md"), V({"md"}));
  // An entry with a leading dot is dropped and the others are kept; when no entry is left, as in
  // the next cases, there is no list at all.
  EXPECT_EQ(parse_ext_token("ext:pdf;.txt;xls"), V({"pdf", "xls"}));
  EXPECT_FALSE(parse_ext_token("ext:.pdf"));
  EXPECT_FALSE(parse_ext_token("ext:"));
  EXPECT_FALSE(parse_ext_token("ext:;;"));
  EXPECT_FALSE(parse_ext_token("pdf"));
}

SearchQuery query(std::string text, SearchMode mode = SearchMode::All) {
  SearchQuery q;
  q.query = std::move(text);
  q.mode = mode;
  return q;
}

TEST(NameFilter, Variants) {
  for (const char* text : {"   ", "%", "%%%"}) {
    for (auto mode : {SearchMode::All, SearchMode::Title, SearchMode::Body}) {
      EXPECT_EQ(compile_name_filter(query(text, mode)).kind, NameFilter::Kind::All) << text;
    }
  }
  EXPECT_EQ(compile_name_filter(query("Rep?rt", SearchMode::Title)).path_pattern, U"%rep?rt%");
  // The pattern gets a "%" at each end, and one the user typed there is not doubled.
  EXPECT_EQ(compile_name_filter(query("%a", SearchMode::Title)).path_pattern, U"%a%");
  // The two UTF-8 bytes become one code point, and the capital letter is kept.
  EXPECT_EQ(compile_name_filter(query("\xC3\x84", SearchMode::Title)).path_pattern, U"%\u00C4%");
  EXPECT_EQ(compile_name_filter(query("report", SearchMode::Body)).kind, NameFilter::Kind::NoMatch);
  // With only negated terms nothing is asked for, so no name matches, unlike the blank query
  // above, which matches all.
  EXPECT_EQ(compile_name_filter(query("-copy")).kind, NameFilter::Kind::NoMatch);
  EXPECT_EQ(compile_name_filter(query("!!!")).kind, NameFilter::Kind::NoMatch);
}

TEST(NameFilter, CompiledTerms) {
  struct Case {
    const char* text;
    TermKind kind;
    std::string needle_or_pattern;
    bool folded_at_match;
    bool full_path;
    // A literal piece of the term, or nothing. In "a/b%cde" both pieces have three characters and
    // "cde" is expected; in "/%b" both have one and there is none.
    std::optional<std::string> prefilter;
  } cases[] = {
      {"Report", TermKind::Substring, "report", false, false, std::nullopt},
      {"report.PDF", TermKind::Substring, "report.pdf", true, false, "report"},
      {".bashrc", TermKind::Substring, ".bashrc", true, false, std::nullopt},
      {"\xEB\xB3\xB4\xEA\xB3\xA0\xEC\x84\x9C.hwp", TermKind::Substring, "\xEB\xB3\xB4\xEA\xB3\xA0\xEC\x84\x9C.hwp", true,
       false, std::nullopt},
      {"rep*rt", TermKind::Substring, "rep*rt", false, false, std::nullopt},
      {"rep%rt", TermKind::Wildcard, "%rep%rt%", true, false, std::nullopt},
      {"docs/2024%", TermKind::Wildcard, "%docs/2024%", true, true, "docs/2024"},
      {"a/b%cde", TermKind::Wildcard, "%a/b%cde%", true, true, "cde"},
      {"a/%b", TermKind::Wildcard, "%a/%b%", true, true, "a/"},
      {"/%b", TermKind::Wildcard, "%/%b%", true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto f = compile_name_filter(query(c.text));
    ASSERT_EQ(f.kind, NameFilter::Kind::Terms) << c.text;
    const CompiledTerm& t = f.groups.at(0).at(0);
    EXPECT_EQ(t.kind, c.kind) << c.text;
    // The expected text is compared with the pattern for a wildcard and with the needle for a
    // substring.
    EXPECT_EQ(c.kind == TermKind::Wildcard ? t.pattern : t.needle.needle(), c.needle_or_pattern) << c.text;
    EXPECT_EQ(t.name_folded_at_match, c.folded_at_match) << c.text;
    EXPECT_EQ(t.on_full_path, c.full_path) << c.text;
    EXPECT_EQ(t.prefilter ? std::optional<std::string>(t.prefilter->needle()) : std::nullopt, c.prefilter) << c.text;
  }
  const auto ext = compile_name_filter(query("ext:pdf;HWP"));
  EXPECT_EQ(ext.groups[0][0].kind, TermKind::Extensions);
  EXPECT_EQ(ext.groups[0][0].extensions, (std::vector<std::string>{"pdf", "hwp"}));
  const auto phrase = compile_name_filter(query("\"Annual Report\""));
  // The needle has a space at each end, the padding word_text gives a text, so it is not found in
  // " biannual reports ".
  EXPECT_EQ(phrase.groups[0][0].needle.needle(), " annual report ");
}

TEST(WordText, NormalisesSeparators) {
  EXPECT_EQ(word_text("Hello, World!"), " Hello World ");
  // Empty text gives one space, not an opening and a closing one.
  EXPECT_EQ(word_text(""), " ");
  // The underscore separates words like the dashes do, and a run of separators becomes a single
  // space.
  EXPECT_EQ(word_text("--a_b"), " a b ");
  EXPECT_EQ(word_text("\xED\x95\x9C\xEA\xB8\x80 2024"), " \xED\x95\x9C\xEA\xB8\x80 2024 ");
}

}  // namespace
}  // namespace sorvik::query
