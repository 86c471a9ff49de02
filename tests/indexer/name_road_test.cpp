// Name queries on a folder's documents as the page sends them, on a real folder: the type
// filter of the filter bar (query "%" with ext_filter), "ext:" typed in the box, and one- and
// two-letter words. Their counts are read from the extension index and the one-letter prefix
// index of the full-text table; the test keeps counts and first pages equal to the files on
// disk while files are renamed through the page's command, deleted and added.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "command_fixture.h"

namespace sorvik::indexer::test {
namespace {

using NameRoadTest = CommandTest;

// The request the page sends for a first page (and, unchanged, for its count).
nlohmann::json page_args(const std::string& query, const std::vector<std::string>& exts = {}) {
  nlohmann::json args = {{"query", query}, {"sort", "relevance"}, {"mode", "all"}, {"folder_id", nullptr},
                         {"limit", 300},   {"offset", 0}};
  if (!exts.empty()) args["ext_filter"] = exts;
  return args;
}

TEST_F(NameRoadTest, CountsAndFirstPagesFollowRenamesDeletesAndNewFiles) {
  for (const char* name : {"report_1.pdf", "review-2.pdf", "plan 7.PDF", "photo 3.jpg", "data.txt"}) {
    write_file(root() / name, "");
  }
  // A folder whose name looks like a PDF is no PDF; its name still holds "rc" (archive).
  std::filesystem::create_directories(root() / "archive.pdf");
  write_file(root() / "archive.pdf" / "notes.md", "");
  ASSERT_TRUE(call("add_folder", {{"path", root_text()}}).ok);
  runtime_->drain();

  auto paths = [&](std::initializer_list<const char*> names) {
    std::set<std::string> out;
    for (const char* n : names) out.insert((root() / n).string());
    return out;
  };
  // Every request of a step lists and counts exactly the expected files.
  auto check = [&](const std::string& step, const std::set<std::string>& pdfs, const std::set<std::string>& r) {
    struct Case {
      nlohmann::json args;
      const std::set<std::string>* want;
    };
    const Case cases[] = {{page_args("%", {"pdf"}), &pdfs}, {page_args("ext:pdf"), &pdfs}, {page_args("r"), &r}};
    for (const auto& c : cases) {
      const std::string label = step + " " + c.args.dump();
      Reply found = call("search", {{"args", c.args}});
      ASSERT_TRUE(found.ok) << label << found.value.dump();
      std::set<std::string> got;
      for (const auto& hit : found.value) got.insert(hit["path"].get<std::string>());
      EXPECT_EQ(got, *c.want) << label;
      Reply counted = call("search_count", {{"args", c.args}});
      ASSERT_TRUE(counted.ok && counted.value.is_number()) << label << counted.value.dump();
      EXPECT_EQ(counted.value.get<std::int64_t>(), static_cast<std::int64_t>(c.want->size())) << label;
    }
  };

  check("indexed", paths({"report_1.pdf", "review-2.pdf", "plan 7.PDF"}),
        paths({"report_1.pdf", "review-2.pdf", "archive.pdf"}));

  // Renamed through the page's command: out of both lists, and into both.
  ASSERT_TRUE(call("rename_path", {{"path", (root() / "report_1.pdf").string()}, {"newName", "photo_4.txt"}}).ok);
  ASSERT_TRUE(call("rename_path", {{"path", (root() / "data.txt").string()}, {"newName", "draft.pdf"}}).ok);
  check("renamed", paths({"review-2.pdf", "plan 7.PDF", "draft.pdf"}),
        paths({"review-2.pdf", "archive.pdf", "draft.pdf"}));

  // Deleted and added on disk, then the folder indexed again.
  std::filesystem::remove(root() / "review-2.pdf");
  write_file(root() / "rocket.pdf", "");
  const std::int64_t id = q_int("SELECT id FROM folders");
  ASSERT_TRUE(call("reindex_folder", {{"id", id}}).ok);
  runtime_->drain();
  check("re-indexed", paths({"plan 7.PDF", "draft.pdf", "rocket.pdf"}), paths({"archive.pdf", "draft.pdf", "rocket.pdf"}));
}

}  // namespace
}  // namespace sorvik::indexer::test
