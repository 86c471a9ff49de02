// The extension condition in its two spellings: whatever the stored extension's letter case,
// the count (answered from the extension index) and the page (which tests the extension row by
// row) select the same files, in every road that carries an extension.
#include <gtest/gtest.h>

#include <set>

#include "names/registry.h"
#include "search/count_command.h"
#include "search/ext_condition.h"
#include "search/search_command.h"
#include "seeded_db.h"

namespace sorvik::search {
namespace {

TEST(ExtCondition, SpellingsForPagesAndCounts) {
  const std::vector<std::string> exts = {"pdf", "md"};
  EXPECT_EQ(ext_condition_sql(exts, ConditionUse::Page), "d.is_dir = 0 AND lower(d.ext) IN ('pdf', 'md')");
  EXPECT_EQ(ext_condition_sql(exts, ConditionUse::Count), "d.is_dir = 0 AND d.ext COLLATE NOCASE IN ('pdf', 'md')");
}

TEST(ExtCondition, CountsAndPagesSelectTheSameFilesWhateverTheCase) {
  names::clear_name_indexes();
  testing::SeededDb seeded;
  const auto folder = seeded.folder("/data/");
  // Extensions are stored as the writer gave them: "PDF" and "Pdf" too.
  seeded.add(folder, {{"/data/Scan.PDF", "", 1'700'000'001},
                      {"/data/report.pdf", "annual report", 1'700'000'002},
                      {"/data/Report draft.Pdf", "", 1'700'000'003},
                      {"/data/report notes.md", "", 1'700'000'004},
                      {"/data/report.txt", "", 1'700'000'005},
                      {"/data/old.pdf", "", 1'700'000'006, 0, true}});  // a folder
  struct Case {
    std::string query;
    std::vector<std::string> ext_filter;
    std::optional<SearchMode> mode;
    std::set<std::string> want;
  };
  const std::set<std::string> pdfs = {"/data/Scan.PDF", "/data/report.pdf", "/data/Report draft.Pdf"};
  const Case cases[] = {
      {"%", {"pdf"}, std::nullopt, pdfs},                                           // the filter bar's type
      {"ext:pdf", {}, std::nullopt, pdfs},                                          // typed in the box
      {"report ext:pdf;md", {}, std::nullopt,                                       // a word and a list
       {"/data/report.pdf", "/data/Report draft.Pdf", "/data/report notes.md"}},
      {"report -ext:pdf", {}, std::nullopt, {"/data/report notes.md", "/data/report.txt"}},
      {"report", {"PDF"}, std::nullopt, {"/data/report.pdf", "/data/Report draft.Pdf"}},  // the full-text road
      {"report", {"pdf"}, SearchMode::Title, {"/data/report.pdf", "/data/Report draft.Pdf"}},
  };
  for (const auto& c : cases) {
    SearchArgs a;
    a.query = c.query;
    a.sort = "relevance";
    a.mode = c.mode;
    a.limit = 300;
    if (!c.ext_filter.empty()) a.ext_filter = c.ext_filter;
    auto rows = search_command(seeded.db(), nullptr, a);
    ASSERT_TRUE(rows) << c.query;
    std::set<std::string> got;
    for (const auto& h : *rows) got.insert(h.path);
    EXPECT_EQ(got, c.want) << c.query;
    auto total = search_count_command(seeded.shared(), nullptr, a);
    ASSERT_TRUE(total && *total) << c.query;
    EXPECT_EQ(**total, static_cast<std::int64_t>(c.want.size())) << c.query;
  }
}

}  // namespace
}  // namespace sorvik::search
