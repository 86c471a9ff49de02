// Text extraction in worker processes, entered where the page enters (add_folder): crafted
// PDFs indexed within a bound on the resident memory of the program and its workers together,
// and a worker killed in the middle of a document, which costs that document and nothing else.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <optional>

#include "command_fixture.h"
#include "extract/worker_main.h"
#include "extract/worker_pool.h"
#include "support/crafted_pdf.h"
#include "support/process_memory.h"

namespace sorvik::indexer::test {
namespace {

using sorvik::testing::crafted_pdf;

class ExtractionWorkersTest : public CommandTest {
 protected:
  std::int64_t stored_mtime(const std::filesystem::path& p) {
    return q_int("SELECT mtime FROM documents WHERE path = '" + p.string() + "'");
  }
  static std::int64_t file_mtime(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mtime;
  }
};

// The bound: the test process before the job, plus what each worker may map beyond its start
// (its address-space limit) and 256 MiB for the job's own texts and database work. The 16
// documents took one process to 4.7 GB when they were parsed inside it.
TEST_F(ExtractionWorkersTest, CraftedPdfsStayWithinTheMemoryBound) {
  const std::string pdf = crafted_pdf("wombat");
  ASSERT_GT(pdf.size(), 3'500'000u);
  for (int i = 0; i < 16; ++i) write_file(root() / ("crafted-" + std::to_string(i) + ".pdf"), pdf);
  write_file(root() / "note.txt", "quokka facts");

  const std::uint64_t before = sorvik::testing::tree_resident_bytes(::getpid());
  sorvik::testing::TreeMemorySampler sampler(::getpid());
  Reply added = call("add_folder", {{"path", root_text()}});
  ASSERT_TRUE(added.ok) << added.value.dump();
  runtime_->drain();
  sampler.stop();

  const std::uint64_t workers = extract::worker_count(std::thread::hardware_concurrency());
  const std::uint64_t bound =
      before + (256ull << 20) +
      (extract::worker_memory_limit_enabled() ? workers * (extract::WORKER_ADDRESS_SPACE_GROWTH + (64ull << 20))
                                              : (4ull << 30));
  EXPECT_LT(sampler.peak_bytes(), bound) << "peak " << (sampler.peak_bytes() >> 20) << " MiB, bound " << (bound >> 20)
                                         << " MiB";
  EXPECT_LE(sampler.most_processes(), 1 + workers);
  std::fprintf(stderr, "[memory] before %llu MiB, peak %llu MiB (program and workers), bound %llu MiB\n",
               static_cast<unsigned long long>(before >> 20),
               static_cast<unsigned long long>(sampler.peak_bytes() >> 20),
               static_cast<unsigned long long>(bound >> 20));
  EXPECT_EQ(content_hits("content:quokka"), std::vector<std::string>{(root() / "note.txt").string()});
  EXPECT_EQ(q_int("SELECT COUNT(*) FROM documents WHERE path LIKE '%crafted-%'"), 16);
}

// kill -9 of the worker busy on one document: that document is recorded as failed (a row
// without text that keeps the file's own time, so it is tried again only once it changes), the
// rest of the job is indexed, and the next job is served by a new worker.
TEST_F(ExtractionWorkersTest, AWorkerKilledMidDocumentCostsOnlyThatDocument) {
  const auto heavy = root() / "heavy.pdf";
  write_file(heavy, crafted_pdf("wombat"));  // has its text unless its worker is killed
  for (int i = 0; i < 20; ++i) write_file(root() / ("note-" + std::to_string(i) + ".txt"), "quokka facts");

  auto added = std::async(std::launch::async, [&] { return call("add_folder", {{"path", root_text()}}); });
  // Polled closely: the document keeps its worker busy for a few seconds.
  std::optional<pid_t> busy;
  for (int i = 0; i < 20000 && !busy; ++i) {
    busy = extract::worker_on(heavy);
    if (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(busy);
  ASSERT_EQ(::kill(*busy, SIGKILL), 0);
  ASSERT_TRUE(added.get().ok);
  runtime_->drain();

  EXPECT_EQ(content_hits("content:quokka").size(), 20u);
  EXPECT_EQ(q_int("SELECT has_content FROM documents WHERE path = '" + heavy.string() + "'"), 0);
  EXPECT_EQ(stored_mtime(heavy), file_mtime(heavy));
  const auto pids = extract::worker_pids();
  EXPECT_EQ(std::find(pids.begin(), pids.end(), *busy), pids.end());

  // The next job: a new file is extracted by a fresh worker, the failed one is left alone.
  write_file(root() / "later.txt", "numbat facts");
  const std::int64_t id = q_int("SELECT id FROM folders");
  run_job(id, root_text());
  EXPECT_EQ(content_hits("content:numbat"), std::vector<std::string>{(root() / "later.txt").string()});
  EXPECT_EQ(q_int("SELECT has_content FROM documents WHERE path = '" + heavy.string() + "'"), 0);
}

}  // namespace
}  // namespace sorvik::indexer::test
