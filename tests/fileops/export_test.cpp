// Export of results to CSV and plain text, byte for byte, from a real database and a loaded
// name store, through the save dialog's answer; into a folder taken for a share too, written by
// a helper process.
#include <gtest/gtest.h>

#include "fileops/export.h"
#include "fileops_fixture.h"
#include "names/registry.h"
#include "paths/paths.h"
#include "platform/bounded_io/bounded_io.h"
#include "search/search_command.h"
#include "support/network_folder.h"
#include "support/store_fixture.h"

namespace sorvik::fileops::test {
namespace {

// Seeds seven entries, five in the database and two in a name store, and exports them through a
// window whose save answers are queued beforehand. The written files are then compared whole, so a
// change in row order, quoting, line ends or the date format fails a test. The two formatting
// helpers are also checked alone, without the fixture. Later tests cover replacing an existing
// file, agreement with the search list, and refusals that must leave the old file as it was.
constexpr std::int64_t T = 1'700'000'000;  // 2023-11-14 22:13:20 UTC

class Export : public FileOpsTest {
 protected:
  void SetUp() override {
    FileOpsTest::SetUp();
    // The names are picked for the CSV rules: a leading "=" or "-", a comma, quotes and a tab. The
    // second row's time of 0 stands for no date and must come out as an empty field.
    add_row(at("=1+1.txt"), false, 5, T);
    add_row(at("-1,5.txt"), false, 7, 0);
    add_row(at("say \"hi\".txt"), false, 1, T);
    add_row(at("tab\tin.txt"), false, 2, T);
    add_row(at("sub"), true, 0, T);
    names::register_name_index(std::make_shared<names::NameIndex>(
        99, names::testing::make_store({{"b.md", 3, T}, {"dir/", 0, T}}, "/mnt/n/"), std::nullopt));
  }

  // Queues the dialog's answer before exporting, so a call refused before the dialog leaves that
  // answer in the queue. The fixed offset of 540 minutes keeps the expected times independent of
  // the machine's time zone.
  Result<std::optional<ExportResult>> run(const std::string& query, std::string_view format, std::string chosen,
                                          std::string sort = "path_asc") {
    window_->save_answers.push_back(std::move(chosen));
    query::SearchArgs a;
    a.query = query;
    a.sort = std::move(sort);
    return export_results(ctx_, *state_, a, format, 540);
  }

  std::string folder() const { return root().string(); }
};

TEST(ExportText, TimesAndCsvFields) {
  // The offset is in minutes: 22:13:20 UTC plus 9 hours is 07:13 on the next day, with the seconds
  // dropped.
  EXPECT_EQ(export_time_text(T, 540), "2023-11-15 07:13");
  EXPECT_EQ(export_time_text(T, -300), "2023-11-14 17:13");
  // Times before 1970 round down to the minute: -1 is 23:59:59 and shows 23:59, where rounding
  // toward zero would give 00:00 of the next day.
  EXPECT_EQ(export_time_text(-1, 0), "1969-12-31 23:59");
  EXPECT_EQ(export_time_text(0, 540), "");
  EXPECT_EQ(export_time_text(253402300799, 0), "9999-12-31 23:59");
  const std::string fields[5] = {"=1+1.txt", "-1,5.txt", "say \"hi\"", "tab\tin", "@x"};
  // A field starting with "=", "-" or "@" gets an apostrophe, so that a spreadsheet reads it as
  // text. Quotes are added only where a comma or a quote needs them, and the apostrophe goes
  // inside them; a tab alone does not cause quoting.
  EXPECT_EQ(csv_row(fields), "'=1+1.txt,\"'-1,5.txt\",\"say \"\"hi\"\"\",tab\tin,'@x\r\n");
  EXPECT_EQ(split_folder_name("/docs/a.txt"), (std::pair<std::string, std::string>{"/docs", "a.txt"}));
  EXPECT_EQ(split_folder_name("a.txt"), (std::pair<std::string, std::string>{"", "a.txt"}));
}

TEST_F(Export, CsvIsByteExact) {
  const auto out = dir_ / "results.csv";
  auto r = run("", "csv", out.string());
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(*r);
  EXPECT_EQ(export_result_json(**r).dump(), R"({"path":")" + out.string() + R"(","count":7,"truncated":false})");
  const std::string d = folder();
  // The byte order mark lets spreadsheet programs recognise UTF-8. Database rows come first, then
  // the name store's; folders have an empty size, and "dir/" loses its slash.
  EXPECT_EQ(read_file(out), "\xEF\xBB\xBF"
                            "Name,Path,Size,Date modified,Type\r\n"
                            "\"'-1,5.txt\"," + d + ",7,,txt\r\n"
                            "'=1+1.txt," + d + ",5,2023-11-15 07:13,txt\r\n"
                            "\"say \"\"hi\"\".txt\"," + d + ",1,2023-11-15 07:13,txt\r\n"
                            "sub," + d + ",,2023-11-15 07:13,Folder\r\n"
                            "tab\tin.txt," + d + ",2,2023-11-15 07:13,txt\r\n"
                            "b.md,/mnt/n,3,2023-11-15 07:13,md\r\n"
                            "dir,/mnt/n,,2023-11-15 07:13,Folder\r\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "results.csv.sorvik-tmp"));
  ASSERT_EQ(window_->saves.size(), 1u);
  EXPECT_EQ(window_->saves[0].title, "Export search results");
  EXPECT_TRUE(window_->saves[0].suggested_name.starts_with("Sorvik results "));
  EXPECT_TRUE(window_->saves[0].suggested_name.ends_with(".csv"));
  EXPECT_EQ(window_->saves[0].filter_name, "CSV");
}

TEST_F(Export, TextHasOnePathPerLineAndJapaneseCsvHeaders) {
  const auto out = dir_ / "results.txt";
  auto r = run("", "txt", out.string());
  ASSERT_TRUE(r && *r);
  const std::string d = folder();
  // Plain text carries names raw: no byte order mark, apostrophe or quoting.
  EXPECT_EQ(read_file(out), d + "/-1,5.txt\r\n" + d + "/=1+1.txt\r\n" + d + "/say \"hi\".txt\r\n" + d + "/sub\r\n" + d +
                                "/tab\tin.txt\r\n/mnt/n/b.md\r\n/mnt/n/dir\r\n");
  exchange_ui_language(2);
  const auto ja = dir_ / "ja.csv";
  // A query without matches still writes a file, holding just the header.
  ASSERT_TRUE(run("nothing-matches-this", "csv", ja.string()));
  EXPECT_EQ(read_file(ja), "\xEF\xBB\xBF名前,パス,サイズ,更新日時,種類\r\n");
}

TEST_F(Export, AnExportIntoAShareIsWrittenByAHelperAndReplacesTheFileWhole) {
  const auto share = dir_ / "share";
  std::filesystem::create_directories(share);
  write_file(share / "results.txt", "the old list");
  std::filesystem::permissions(share / "results.txt", std::filesystem::perms(0640));
  sorvik::testing::ScopedNetworkFolder marked(share.string());
  // Confirms that the local folder really counts as a share; otherwise the test could pass without
  // the helper.
  ASSERT_TRUE(bounded_io::goes_through_helper((share / "results.txt").string()));
  auto r = run("", "txt", (share / "results.txt").string());
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->count, 7u);
  const std::string d = folder();
  EXPECT_EQ(read_file(share / "results.txt"), d + "/-1,5.txt\r\n" + d + "/=1+1.txt\r\n" + d + "/say \"hi\".txt\r\n" +
                                                  d + "/sub\r\n" + d + "/tab\tin.txt\r\n/mnt/n/b.md\r\n/mnt/n/dir\r\n");
  // The replaced file keeps its earlier mode.
  EXPECT_EQ(std::filesystem::status(share / "results.txt").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0640));
  // A single entry shows that no temporary file stayed in the share.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(share), std::filesystem::directory_iterator()), 1);
}

// The list on screen and its export agree row for row, in every order the page offers but the
// path's (whose export streams both stores by key).
TEST_F(Export, RowsComeInTheOrderOfTheList) {
  for (const char* sort : {"relevance", "name_desc", "name_asc", "size_desc", "mtime_asc"}) {
    query::SearchArgs a;
    a.sort = sort;
    // Well above the seven entries, so the list is not cut short before the comparison.
    a.limit = 300;
    auto listed = search::search_command(*state_->db, nullptr, a);
    ASSERT_TRUE(listed) << listed.error().text();
    std::string expected;
    for (const auto& hit : *listed) expected += paths::fs_form(hit.path) + "\r\n";
    const auto out = dir_ / (std::string(sort) + ".txt");
    auto r = run("", "txt", out.string(), sort);
    ASSERT_TRUE(r && *r) << sort;
    EXPECT_EQ((**r).count, listed->size()) << sort;
    // Ties must break alike on both sides: six of the seven entries share the time T, and both
    // folders have size 0.
    EXPECT_EQ(read_file(out), expected) << sort;
  }
}

TEST_F(Export, RefusalsLeaveNoFile) {
  EXPECT_EQ(run("", "CSV", (dir_ / "x.csv").string()).error().text(), "unknown format: CSV");
  EXPECT_TRUE(window_->saves.empty());  // refused before the dialog
  // Drops the answer the refused call never used, or the next export would take it instead of the
  // cancellation.
  window_->save_answers.clear();

  window_->save_answers.push_back(std::nullopt);  // cancelled
  query::SearchArgs a;
  auto cancelled = export_results(ctx_, *state_, a, "csv", 0);
  // Cancelling is a success holding no result, not an error.
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);

  const auto out = dir_ / "w.csv";
  write_file(out, "previous export");
  // One character besides the wildcard is too few, while "a%b" below has two and is accepted.
  auto refused = run("%a", "csv", out.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Enter at least 2 characters besides wildcards");
  EXPECT_EQ(read_file(out), "previous export");  // replaced only by a complete export
  EXPECT_FALSE(std::filesystem::exists(dir_ / "w.csv.sorvik-tmp"));
  EXPECT_TRUE(run("a%b", "csv", out.string()));
  EXPECT_NE(read_file(out), "previous export");
}

}  // namespace
}  // namespace sorvik::fileops::test
