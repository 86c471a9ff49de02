// Folder verification on a real folder and database: only files that are really gone are
// removed, an unreachable folder is reported as a failure and keeps everything, and a cancel
// keeps everything too.
#include <gtest/gtest.h>

#include <cerrno>
#include <future>

#include "app/dispatcher.h"
#include "indexer/verify.h"
#include "indexer_fixture.h"

namespace sorvik::indexer::test {
namespace {

class VerifyTest : public IndexerTest {
 protected:
  // Leaves four rows behind: keep.txt, gone.txt and target.txt from the job, and link.txt inserted
  // by hand. The totals of 4 in the tests below rest on this.
  std::int64_t indexed_folder() {
    write_file(root() / "keep.txt", "keep");
    write_file(root() / "gone.txt", "gone");
    write_file(root() / "target.txt", "target");
    std::filesystem::create_symlink(root() / "target.txt", root() / "link.txt");
    const auto id = register_folder(root_text());
    run_job(id, root_text());
    EXPECT_EQ(q_int("SELECT COUNT(*) FROM documents"), 3);  // links are not indexed
    // Stand-in rows for an indexed link whose target is now gone.
    auto w = state_->db->writer();
    // The mtime and size of 1 do not match the link on disk. The row is still expected to survive,
    // so verification must go by existence and not by these values.
    EXPECT_TRUE(w->exec("INSERT INTO documents(folder_id, path, ext, mtime, size, indexed_at) VALUES (" + std::to_string(id) +
                        ", '" + (root() / "link.txt").string() + "', 'txt', 1, 1, 1)"));
    return id;
  }
};

TEST(VerifyErrors, OnlyNotFoundMeansMissing) {
  EXPECT_TRUE(is_not_found_errno(ENOENT));
  EXPECT_TRUE(is_not_found_errno(ENOTDIR));
  // These errors say that the file could not be reached, not that it is gone; counting one as
  // missing would drop rows during a passing outage.
  for (int e : {EACCES, EPERM, EIO, ETIMEDOUT, EHOSTDOWN, EHOSTUNREACH, ESTALE, ENOTCONN}) {
    EXPECT_FALSE(is_not_found_errno(e)) << e;
  }
}

TEST_F(VerifyTest, RemovesOnlyFilesThatAreGone) {
  const auto id = indexed_folder();
  ASSERT_TRUE(db::set_needs_reindex(*state_->db, id, true));
  std::filesystem::remove(root() / "gone.txt");
  // A check that followed the link would get ENOENT here and remove three rows instead of two.
  std::filesystem::remove(root() / "target.txt");  // the link itself still reads

  // Shared with the reply callback, so the promise outlives this test body if an assertion returns
  // early.
  auto promise = std::make_shared<std::promise<std::string>>();
  auto future = promise->get_future();
  CommandRequest req{"verify_folder", {{"id", id}},
                     [promise](bool ok, nlohmann::ordered_json v) { promise->set_value((ok ? "" : "error: ") + v.dump()); }};
  ASSERT_TRUE(command_dispatcher(ctx_, std::move(req)));
  // Checked are all four rows; removed are gone.txt and target.txt. A failed reply would start
  // with "error: " and not match.
  EXPECT_EQ(future.get(), "{\"folder_id\":" + std::to_string(id) + ",\"checked\":4,\"removed\":2}");
  // Read right after the reply without waiting, so the job has to clear the flag before it
  // answers.
  EXPECT_FALSE(INDEX_JOB_RUNNING.load());

  EXPECT_EQ(q_int("SELECT COUNT(*) FROM documents"), 2);
  EXPECT_EQ(q_int("SELECT COUNT(*) FROM documents WHERE path LIKE '%link.txt'"), 1);
  EXPECT_EQ(q_int("SELECT needs_reindex FROM folders"), 0);
  auto events = shell_->payloads("verify-progress");
  ASSERT_GE(events.size(), 2u);
  // Stops before the last event: removals show up only in the closing one.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["total"], 4);
    EXPECT_EQ(events[i]["removed"], 0);
    EXPECT_EQ(events[i]["done"], false);
  }
  EXPECT_EQ(events.back(),
            (nlohmann::json{{"folder_id", id}, {"total", 4}, {"checked", 4}, {"removed", 2}, {"done", true}}));
}

TEST_F(VerifyTest, AnUnreachableFolderFailsAndKeepsEverything) {
  const auto id = indexed_folder();
  ASSERT_TRUE(db::set_needs_reindex(*state_->db, id, true));
  // Every file path now gives ENOENT, which counts as missing, so a check file by file alone would
  // empty the index.
  std::filesystem::rename(root(), dir_ / "elsewhere");  // the drive is "unplugged"
  auto r = verify_job(*state_->db, shell_.get(), id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Cannot access folder (existing index kept): " + root_text());
  EXPECT_EQ(q_int("SELECT COUNT(*) FROM documents"), 4);
  EXPECT_EQ(q_int("SELECT needs_reindex FROM folders"), 1);
  auto last = nlohmann::json::parse(shell_->dumps("verify-progress").back());
  EXPECT_EQ(last["done"], true);
  EXPECT_EQ(last["removed"], 0);
}

TEST_F(VerifyTest, CancelKeepsEverythingAndAnEmptyFolderReportsZeros) {
  const auto id = indexed_folder();
  ASSERT_TRUE(db::set_needs_reindex(*state_->db, id, true));
  std::filesystem::remove(root() / "gone.txt");
  INDEX_JOB_CANCEL.store(true);
  auto r = verify_job(*state_->db, shell_.get(), id);
  // Reset before the assertions, since a failing ASSERT would leave the flag set for later tests.
  INDEX_JOB_CANCEL.store(false);
  ASSERT_TRUE(r) << r.error().text();
  // A cancel is a success that removes nothing, even though gone.txt is missing; the re-index mark
  // stays too.
  EXPECT_EQ(*r, (VerifyReport{id, 4, 0}));
  EXPECT_EQ(q_int("SELECT COUNT(*) FROM documents"), 4);
  EXPECT_EQ(q_int("SELECT needs_reindex FROM folders"), 1);

  const auto empty = register_folder((dir_ / "empty").string());
  // The directory must exist before the job runs, or the result would be the unreachable-folder
  // error instead of zeros.
  std::filesystem::create_directories(dir_ / "empty");
  auto z = verify_job(*state_->db, shell_.get(), empty);
  ASSERT_TRUE(z);
  EXPECT_EQ(*z, (VerifyReport{empty, 0, 0}));
}

}  // namespace
}  // namespace sorvik::indexer::test
