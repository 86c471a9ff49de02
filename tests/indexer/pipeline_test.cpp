// Batch cutting by count and extraction weight, the parse pool's size, and the accounting of
// a batch whose write fails.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "extract/parser.h"
#include "extract/worker_pool.h"

#include "indexer/index_folder.h"
#include "indexer/parse_pool.h"
#include "indexer/pipeline.h"
#include "indexer/walk_source.h"
#include "indexer_fixture.h"
#include "platform/bounded_io/bounded_io.h"
#include "support/stalled_mount.h"

namespace sorvik::indexer::test {
namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

std::vector<std::size_t> batches(const std::vector<std::uint64_t>& weights, std::size_t limit) {
  std::vector<std::size_t> out;
  std::span<const std::uint64_t> rest(weights);
  while (!rest.empty()) {
    out.push_back(cut_batch(rest, limit));
    rest = rest.subspan(out.back());
  }
  return out;
}

TEST(BatchCut, CountAndWeightLimits) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> weights;
    std::size_t limit;
    std::vector<std::size_t> expected;
  };
  const std::vector<Case> cases = {
      {"7000 small local files", std::vector<std::uint64_t>(7000, 100), 3000, {3000, 3000, 1000}},
      {"7000 small network files", std::vector<std::uint64_t>(7000, 0), 8000, {7000}},
      {"three 12 MiB docx (96 MiB each)", {96 * MiB, 96 * MiB, 96 * MiB}, 3000, {2, 1}},
      {"exactly at the limit stays", {128 * MiB, 128 * MiB, 1}, 3000, {2, 1}},
      {"a first entry above the limit is taken alone", {300 * MiB, 1, 1}, 3000, {1, 2}},
      {"weightless entries only cut by count", std::vector<std::uint64_t>(5, 0), 2, {2, 2, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(batches(c.weights, c.limit), c.expected) << c.what;
}

TEST(BatchCut, ExtractionWeights) {
  auto entry = [](const char* name, std::uint64_t size, bool dir = false) {
    WalkEntry e;
    e.fs_path = std::string("/x/") + name;
    e.db_path = e.fs_path.string();
    e.size = size;
    e.is_dir = dir;
    return e;
  };
  EXPECT_EQ(extraction_weight(entry("a.docx", 12 * MiB), true), 96 * MiB);
  EXPECT_EQ(extraction_weight(entry("a.pdf", 300 * MiB), true), 0u);
  EXPECT_EQ(extraction_weight(entry("a.txt", 10), false), 0u);
  EXPECT_EQ(extraction_weight(entry("d.txt", 0, true), true), 0u);
}

TEST(ParsePool, SizeAndParallelLoop) {
  EXPECT_EQ(parse_pool_size(0), 8u);
  EXPECT_EQ(parse_pool_size(1), 2u);
  EXPECT_EQ(parse_pool_size(4), 8u);
  EXPECT_EQ(parse_pool_size(64), 16u);
  std::vector<int> seen(1000, 0);
  parse_pool_for(seen.size(), [&](std::size_t i) { seen[i] += 1; });
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 1000);
  EXPECT_THROW(parse_pool_for(10,
                              [](std::size_t i) {
                                if (i == 3) throw std::runtime_error("boom");
                              }),
               std::runtime_error);
}

class PipelineTest : public IndexerTest {};

TEST_F(PipelineTest, FailedWritesCountAsErrorsAndKeepTheReindexMark) {
  write_file(root() / "a.txt", "alpha");
  write_file(root() / "b.txt", "beta");
  const auto id = register_folder(root_text());
  ASSERT_TRUE(db::set_needs_reindex(*state_->db, id, true));
  {
    // Every write into documents fails.
    auto w = state_->db->writer();
    ASSERT_TRUE(
        w->exec("CREATE TRIGGER no_docs BEFORE INSERT ON documents BEGIN SELECT RAISE(ABORT, 'disk says no'); END"));
  }
  run_job(id, root_text());
  auto last = nlohmann::json::parse(shell_->dumps("indexing-progress").back());
  EXPECT_EQ(last["scanned"], 2);
  EXPECT_EQ(last["indexed"], 0);
  EXPECT_EQ(last["errors"], 2);
  EXPECT_EQ(q_int("SELECT needs_reindex FROM folders"), 1);
}

TEST_F(PipelineTest, TextNotReadThisRunKeepsTheStoredTextUntilTheNextRun) {
  const auto file = root() / "a.txt";
  write_file(file, "alpha");
  const auto id = register_folder(root_text());
  run_job(id, root_text());
  ASSERT_EQ(content_hits("alpha").size(), 1u);
  const std::int64_t stamp = q_int("SELECT mtime FROM documents WHERE path LIKE '%a.txt'");

  write_file(file, "beta");
  std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + std::chrono::seconds(10));
  {
    // No extraction worker can be started: the changed file's text cannot be read.
    extract::set_worker_program("/nonexistent/sorvik");
    ::testing::internal::CaptureStderr();
    run_job(id, root_text());
    ::testing::internal::GetCapturedStderr();
    extract::set_worker_program("/proc/self/exe");
  }
  EXPECT_EQ(content_hits("alpha").size(), 1u);  // the old text and its stamp stay
  EXPECT_EQ(q_int("SELECT mtime FROM documents WHERE path LIKE '%a.txt'"), stamp);

  run_job(id, root_text());  // the next run sees the change and reads the file
  EXPECT_TRUE(content_hits("alpha").empty());
  EXPECT_EQ(content_hits("beta").size(), 1u);
}

// A share mounted in the folder stops answering between the walk and the batch: the batch leaves
// its new file as it is (an error, with the reason) rather than wait on the share to read it, and
// what is stored of the share stays.
TEST_F(PipelineTest, ABatchLeavesTheFilesOfAShareThatStoppedAnswering) {
  const auto remote = dir_.path() / "remote";
  write_file(remote / "a.txt", "alpha");
  write_file(root() / "x.txt", "xray");
  std::filesystem::create_directories(root() / "mnt");
  sorvik::testing::StalledMount share(remote, root() / "mnt", dir_.path() / "sshfs.log");
  if (!share.skip_reason().empty()) GTEST_SKIP() << share.skip_reason();
  const auto id = register_folder(root_text());
  run_job(id, root_text());
  ASSERT_EQ(content_hits("alpha").size(), 1u);

  write_file(remote / "b.txt", "beta");
  Collected walked = collect_walk(root_text(), CollectOptions{});
  ASSERT_TRUE(walked.complete);
  share.stall();
  sort_newest_first(walked.entries);
  const db::DocStamps stamps = db::folder_document_stamps(*state_->db, id).value();
  const auto shares = bounded_io::StallableMounts::for_walk(root_text());
  PipelineInput in;
  in.db = state_->db;
  in.folder_id = id;
  in.entries = &walked.entries;
  in.stamps = &stamps;
  in.extract = true;
  in.shares = &shares;
  const PipelineResult result = run_batch_pipeline(in);
  // b.txt, and the mount point's own entry when the share's new mtime reached the walk.
  EXPECT_GE(result.counts.errors, 1u);
  EXPECT_EQ(result.counts.indexed, 0u);
  EXPECT_TRUE(content_hits("beta").empty());
  EXPECT_EQ(result.first_error, bounded_io::no_answer_error((root() / "mnt").string()).text());
  EXPECT_EQ(content_hits("alpha").size(), 1u);
}

}  // namespace
}  // namespace sorvik::indexer::test
