// Files of no bytes, entered where the page enters (add_folder): no worker is asked about them,
// and they come to what the worker's answer gives: the empty text for the plain-text formats; for
// PDFs and office documents a row without text and an error of the job, as for any document that
// cannot be read, but no failure line written for each.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "command_fixture.h"
#include "extract/parser.h"
#include "extract/worker_pool.h"

namespace sorvik::indexer::test {
namespace {

using ExtractableNames = std::vector<std::string>;

const ExtractableNames& empty_names() {
  static const ExtractableNames names{"a.txt",  "b.md",   "c.markdown", "d.csv",  "e.pdf",
                                      "f.docx", "g.xlsx", "h.pptx",     "i.hwpx", "J.PDF"};
  return names;
}

class EmptyFilesTest : public CommandTest {};

// What the shortcut gives each extractable format is what a worker answers for the same file.
TEST_F(EmptyFilesTest, TheShortcutGivesWhatAWorkerAnswers) {
  for (const auto& name : empty_names()) {
    const auto path = root() / name;
    write_file(path, "");
    const extract::ParseOutcome known = extract::outcome_of_empty_file(path);
    const extract::ParseOutcome asked = extract::run_parser(path);
    EXPECT_EQ(known.kind, asked.kind) << name;
    EXPECT_EQ(known.text, asked.text) << name;
  }
}

TEST_F(EmptyFilesTest, AddFolderAsksNoWorkerAboutEmptyFilesAndStoresWhatTheyYield) {
  for (const auto& name : empty_names()) write_file(root() / name, "");
  write_file(root() / "notes.txt", "quokka notes");
  const std::uint64_t sent_before = extract::pool_figures().documents_sent;

  ::testing::internal::CaptureStderr();
  const Reply added = call("add_folder", {{"path", root_text()}});
  runtime_->drain();
  const std::string errors = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(added.ok) << added.value.dump();

  // Only the file with bytes went to a worker.
  EXPECT_EQ(extract::pool_figures().documents_sent - sent_before, 1u);
  EXPECT_EQ(errors.find("parser error"), std::string::npos) << errors;
  const auto not_plain_text = std::count_if(empty_names().begin(), empty_names().end(),
                                            [](const std::string& name) { return !extract::is_plain_text_ext(name); });
  nlohmann::json end;
  for (const auto& event : shell_->payloads("indexing-progress")) {
    if (event["done"] == true) end = event;
  }
  EXPECT_EQ(end["errors"], not_plain_text) << end.dump();
  EXPECT_EQ(content_hits("content:quokka").size(), 1u);

  auto r = state_->db->read_connection();
  auto st = r->prepare(
      "SELECT d.ext, d.size, d.has_content, f.content FROM documents d JOIN doc_fts f ON f.rowid = d.id "
      "WHERE d.path = ?1");
  ASSERT_TRUE(st);
  for (const auto& name : empty_names()) {
    st->reset();
    st->bind(1, (root() / name).string());
    ASSERT_TRUE(st->step().value_or(false)) << name;
    const bool plain_text = extract::is_plain_text_ext(name);
    EXPECT_EQ(st->column_int(1), 0) << name;
    EXPECT_EQ(st->column_int(2), plain_text ? 1 : 0) << name;
    EXPECT_EQ(st->column_text(3), "") << name;
  }
}

}  // namespace
}  // namespace sorvik::indexer::test
