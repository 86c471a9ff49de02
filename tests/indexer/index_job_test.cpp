// The indexing job end to end on real folders and a real database: content becomes
// searchable, unchanged runs write nothing, changes are caught, the event sequence, cancel,
// nested folders, exclusions and the re-index mark.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <nlohmann/json.hpp>

#include "db/documents.h"
#include "indexer/index_folder.h"
#include "indexer/progress.h"
#include "indexer_fixture.h"

namespace sorvik::indexer::test {
namespace {

void set_mtime(const std::filesystem::path& p, std::int64_t secs) {
  struct timeval tv[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

class IndexJobTest : public IndexerTest {};

TEST_F(IndexJobTest, FilesBecomeSearchableAndChangesAreCaught) {
  write_file(root() / "a.txt", "the zebra grazes");
  write_file(root() / "notes.md", "# 회의록\n한국어 문서입니다");
  write_file(root() / "sub" / "b.csv", "name,animal\nx,giraffe");
  write_file(root() / "image.png", "not text");
  const auto id = register_folder(root_text());
  run_job(id, root_text());

  EXPECT_EQ(content_hits("content:zebra"), std::vector<std::string>{(root() / "a.txt").string()});
  EXPECT_EQ(content_hits("content:giraffe"), std::vector<std::string>{(root() / "sub" / "b.csv").string()});
  EXPECT_EQ(content_hits("content_ng:\"한국 국어\""), std::vector<std::string>{(root() / "notes.md").string()});
  // Every file and the subfolder get a row; the folder itself does not.
  EXPECT_EQ(q_int("SELECT COUNT(*) FROM documents"), 5);
  EXPECT_EQ(q_int("SELECT needs_reindex FROM folders WHERE id = " + std::to_string(id)), 0);

  // An unchanged second run writes nothing.
  const auto before = q_int("SELECT MAX(indexed_at) + SUM(id) FROM documents");
  shell_->clear();
  run_job(id, root_text());
  auto last = nlohmann::json::parse(shell_->dumps("indexing-progress").back());
  EXPECT_EQ(last["indexed"], 0);
  EXPECT_EQ(last["skipped"], 5);
  EXPECT_EQ(q_int("SELECT MAX(indexed_at) + SUM(id) FROM documents"), before);

  // A changed (same mtime, new size), a deleted and an added file.
  struct stat st{};
  ASSERT_EQ(::stat((root() / "a.txt").c_str(), &st), 0);
  write_file(root() / "a.txt", "the zebra grazes and the okapi hides");
  set_mtime(root() / "a.txt", st.st_mtim.tv_sec);
  std::filesystem::remove(root() / "sub" / "b.csv");
  write_file(root() / "c.txt", "a new pelican");
  run_job(id, root_text());
  EXPECT_EQ(content_hits("content:okapi"), std::vector<std::string>{(root() / "a.txt").string()});
  EXPECT_TRUE(content_hits("content:giraffe").empty());
  EXPECT_EQ(content_hits("content:pelican"), std::vector<std::string>{(root() / "c.txt").string()});
  EXPECT_EQ(q_int("SELECT COUNT(*) FROM documents"), 5);
}

// One "indexing-progress" payload.
nlohmann::json progress(std::int64_t id, const char* phase, nlohmann::json total, int scanned, int indexed,
                        int skipped, std::string current, bool done) {
  return {{"folder_id", id}, {"phase", phase},     {"total", total}, {"scanned", scanned}, {"indexed", indexed},
          {"skipped", skipped}, {"errors", 0},     {"current", current}, {"done", done}};
}

TEST(Progress, PayloadMembersKeepTheirOrder) {
  IndexProgress p;
  p.folder_id = 3;
  p.phase = IndexPhase::Indexing;
  p.total = 7;
  p.current = "/a";
  EXPECT_EQ(progress_json(p).dump(),
            "{\"folder_id\":3,\"phase\":\"indexing\",\"total\":7,\"scanned\":0,\"indexed\":0,\"skipped\":0,"
            "\"errors\":0,\"current\":\"/a\",\"done\":false}");
}

TEST_F(IndexJobTest, EventSequenceOfAnEmptyAndASmallFolder) {
  const auto id = register_folder(root_text());
  run_job(id, root_text());
  auto seq = shell_->payloads("indexing-progress");
  ASSERT_GE(seq.size(), 4u);
  EXPECT_EQ(seq.front(), progress(id, "collecting", nullptr, 0, 0, 0, "", false));
  // Then the walk's ticks (at least the ticker's first one): before or after the root folder
  // was entered.
  for (std::size_t i = 1; i + 2 < seq.size(); ++i) {
    EXPECT_TRUE(seq[i] == progress(id, "collecting", nullptr, 0, 0, 0, "", false) ||
                seq[i] == progress(id, "collecting", nullptr, 0, 0, 1, root_text(), false))
        << seq[i];
  }
  EXPECT_EQ(seq[seq.size() - 2], progress(id, "indexing", 0, 0, 0, 0, "", false));
  EXPECT_EQ(seq.back(), progress(id, "done", 0, 0, 0, 0, "", true));

  // A small folder: one batch whose last entry is the oldest file; a dot name is skipped.
  write_file(root() / "old.txt", "old");
  write_file(root() / "new.txt", "new");
  write_file(root() / ".hidden.txt", "dot names stay out");
  set_mtime(root() / "old.txt", 1'000'000'000);
  set_mtime(root() / "new.txt", 1'600'000'000);
  set_mtime(root() / ".hidden.txt", 1'500'000'000);
  shell_->clear();
  run_job(id, root_text());
  seq = shell_->payloads("indexing-progress");
  ASSERT_GE(seq.size(), 5u);
  EXPECT_EQ(seq[seq.size() - 3], progress(id, "indexing", 3, 0, 0, 0, "", false));
  EXPECT_EQ(seq[seq.size() - 2], progress(id, "indexing", 3, 3, 2, 1, (root() / "old.txt").string(), false));
  EXPECT_EQ(seq.back(), progress(id, "done", 3, 3, 2, 1, "", true));
  EXPECT_EQ(q_int("SELECT COUNT(*) FROM documents WHERE path LIKE '%hidden%'"), 0);
}

TEST_F(IndexJobTest, CancelEndsWithCancelledAndKeepsTheMark) {
  for (int i = 0; i < 5; ++i) write_file(root() / ("f" + std::to_string(i) + ".txt"), "text");
  const auto id = register_folder(root_text());
  ASSERT_TRUE(db::set_needs_reindex(*state_->db, id, true));
  // Cancel requested after the claim, as "cancel_indexing" does while the job runs.
  ASSERT_TRUE(try_claim_job());
  set_job_folder(id);
  INDEX_JOB_CANCEL.store(true);
  run_index_folder(env(), id, root_text(), false);

  auto last = nlohmann::json::parse(shell_->dumps("indexing-progress").back());
  EXPECT_EQ(last["current"], "Cancelled");
  EXPECT_EQ(last["done"], true);
  EXPECT_EQ(last["indexed"], 0);
  EXPECT_EQ(q_int("SELECT COUNT(*) FROM documents"), 0);
  EXPECT_EQ(q_int("SELECT needs_reindex FROM folders"), 1);
  EXPECT_FALSE(INDEX_JOB_RUNNING.load());
  EXPECT_EQ(INDEX_JOB_FOLDER.load(), -1);
}

// Symbolic links are not followed by design, and the job's summary line says how many it left.
TEST_F(IndexJobTest, LinksAreNotFollowedAndTheSummarySaysSo) {
  write_file(dir_ / "outside" / "far.txt", "faraway");
  write_file(root() / "near.txt", "nearby");
  std::filesystem::create_symlink(dir_ / "outside", root() / "to-folder");
  std::filesystem::create_symlink(dir_ / "outside" / "far.txt", root() / "to-file.txt");
  const auto id = register_folder(root_text());
  ::testing::internal::CaptureStderr();
  run_job(id, root_text());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(content_hits("content:nearby"), std::vector<std::string>{(root() / "near.txt").string()});
  EXPECT_TRUE(content_hits("content:faraway").empty());
  EXPECT_NE(err.find(" links_not_followed=2\n"), std::string::npos) << err;
}

// A job's bulk writes do not stay in the write-ahead log: the data folder does not double.
TEST_F(IndexJobTest, TheLogIsTruncatedAfterTheJob) {
  const std::string text(4000, 'w');
  for (int i = 0; i < 200; ++i) write_file(root() / ("f" + std::to_string(i) + ".txt"), text + std::to_string(i));
  const auto id = register_folder(root_text());
  run_job(id, root_text());
  EXPECT_EQ(q_int("SELECT COUNT(*) FROM documents"), 200);
  EXPECT_EQ(std::filesystem::file_size(dir_ / "sorvik.db-wal"), 0u);
}

TEST_F(IndexJobTest, NestedFoldersKeepTheirRows) {
  write_file(root() / "top.txt", "top");
  write_file(root() / "inner" / "in.txt", "inner text");
  const auto outer = register_folder(root_text());
  const auto inner = register_folder((root() / "inner").string());
  run_job(inner, (root() / "inner").string());
  run_job(outer, root_text());
  EXPECT_EQ(q_int("SELECT folder_id FROM documents WHERE path LIKE '%in.txt'"), inner);
  EXPECT_EQ(q_int("SELECT COUNT(*) FROM documents WHERE folder_id = " + std::to_string(outer)), 1);

}

}  // namespace
}  // namespace sorvik::indexer::test
