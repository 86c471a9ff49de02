// Text extraction in worker processes, entered where the page enters (add_folder,
// reindex_folder, search, preview_file): workers killed while idle or in the middle of a
// document cost no document its text, a preview answers within its 20 seconds while indexing
// keeps every worker busy, and crafted documents stay within one memory bound for the program
// and its workers together.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <optional>

#include "command_fixture.h"
#include "extract/worker_pool.h"
#include "support/crafted_pdf.h"
#include "support/process_memory.h"

namespace sorvik::indexer::test {
namespace {

using namespace std::chrono_literals;
using sorvik::testing::crafted_cid_pdf;
using sorvik::testing::crafted_pdf;

// About 1 MB; keeps a worker busy for a second or more while it stays small (about 50 MB).
std::string slow_pdf(std::string_view word) { return crafted_pdf(word, 4000, 24); }

class ExtractionWorkersTest : public CommandTest {
 protected:
  // Paths found by content through the page's search.
  std::size_t found(const std::string& word) {
    Reply r = call("search", {{"args", {{"query", word}, {"mode", "body"}, {"limit", 500}}}});
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.ok ? r.value.size() : 0;
  }
  std::int64_t folder_id() { return q_int("SELECT id FROM folders"); }
  void reindex() {
    Reply r = call("reindex_folder", {{"id", folder_id()}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    runtime_->drain();
  }
  // The pid of the worker busy on `path` other than `not_this`, polled closely.
  static std::optional<pid_t> worker_busy_on(const std::filesystem::path& path, pid_t not_this = 0) {
    for (int i = 0; i < 20000; ++i) {
      if (auto pid = extract::worker_on(path); pid && *pid != not_this) return pid;
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }
  static void kill_idle_workers() {
    for (const pid_t pid : extract::worker_pids()) ::kill(pid, SIGKILL);
    // Dead, not reaped: the pool finds them so when it next hands them a document.
    for (const pid_t pid : extract::worker_pids()) {
      EXPECT_TRUE(wait_until([pid] {
        const std::string stat = sorvik::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
        return stat.empty() || stat.find(") Z ") != std::string::npos;
      }));
    }
  }
};

// kill -9 of every idle worker, then new documents and a re-index: every document keeps or gets
// its text, and a second kill before another re-index takes none away.
TEST_F(ExtractionWorkersTest, IdleWorkersKilledCostNoDocumentItsText) {
  for (int i = 0; i < 10; ++i) write_file(root() / fmt::format("old-{}.pdf", i), crafted_pdf("quokka", 2, 4));
  Reply added = call("add_folder", {{"path", root_text()}});
  ASSERT_TRUE(added.ok) << added.value.dump();
  runtime_->drain();
  ASSERT_EQ(found("quokka"), 10u);
  ASSERT_FALSE(extract::worker_pids().empty());

  kill_idle_workers();
  for (int i = 0; i < 12; ++i) write_file(root() / fmt::format("new-{}.pdf", i), crafted_pdf("numbat", 2, 4));
  reindex();
  EXPECT_EQ(found("quokka"), 10u);
  EXPECT_EQ(found("numbat"), 12u);

  kill_idle_workers();
  reindex();
  EXPECT_EQ(found("quokka"), 10u);
  EXPECT_EQ(found("numbat"), 12u);
}

// A worker killed from outside in the middle of a document, and its replacement too: the
// document keeps the text it had, and the rest of the job is indexed.
TEST_F(ExtractionWorkersTest, AWorkerKilledFromOutsideKeepsTheDocumentsText) {
  const auto slow = root() / "slow.pdf";
  write_file(slow, slow_pdf("wombat"));
  for (int i = 0; i < 10; ++i) write_file(root() / fmt::format("note-{}.txt", i), "quokka facts");
  Reply added = call("add_folder", {{"path", root_text()}});
  ASSERT_TRUE(added.ok) << added.value.dump();
  runtime_->drain();
  ASSERT_EQ(found("wombat"), 1u);

  write_file(root() / "later.txt", "numbat facts");
  auto job = std::async(std::launch::async, [&] { reindex(); });
  const auto first = worker_busy_on(slow);
  ASSERT_TRUE(first);
  ASSERT_EQ(::kill(*first, SIGKILL), 0);
  const auto second = worker_busy_on(slow, *first);
  ASSERT_TRUE(second);
  ASSERT_EQ(::kill(*second, SIGKILL), 0);
  job.get();

  EXPECT_EQ(found("wombat"), 1u);
  EXPECT_EQ(found("quokka"), 10u);
  EXPECT_EQ(found("numbat"), 1u);
  const auto pids = extract::worker_pids();
  EXPECT_EQ(std::find(pids.begin(), pids.end(), *second), pids.end());
}

// While a job keeps every indexing worker busy with slow documents, a preview of a document
// answers with its text within 20 seconds; one whose worker hangs answers with the failure
// notice by then, and that worker is killed.
TEST_F(ExtractionWorkersTest, APreviewAnswersWithin20SecondsWhileIndexingSaturatesTheWorkers) {
  const unsigned workers = extract::worker_count(std::thread::hardware_concurrency());
  const auto& budget = extract::extraction_budget();
  const std::uint64_t side_by_side =
      std::min<std::uint64_t>(workers, budget.largest_grant(false) / budget.ordinary_grant());
  for (unsigned i = 0; i < workers * 3; ++i) write_file(root() / fmt::format("slow-{}.pdf", i), slow_pdf("wombat"));
  const auto small = root() / "small.pdf";
  write_file(small, crafted_pdf("platypus", 2, 4));
  // A dot name: no job or watcher indexes it, so the only worker on it is the preview's.
  const auto hangs = root() / ".hangs.pdf";
  write_file(hangs, slow_pdf("echidna"));

  auto added = std::async(std::launch::async, [&] { return call("add_folder", {{"path", root_text()}}); });
  ASSERT_TRUE(wait_until([&] {
    std::size_t busy = 0;
    for (unsigned i = 0; i < workers * 3; ++i)
      busy += extract::worker_on(root() / fmt::format("slow-{}.pdf", i)) ? 1 : 0;
    return busy == side_by_side;
  }));

  auto start = std::chrono::steady_clock::now();
  Reply shown = call("preview_file", {{"path", small.string()}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ASSERT_TRUE(shown.ok) << shown.value.dump();
  EXPECT_NE(shown.value["content"].get<std::string>().find("platypus"), std::string::npos) << shown.value.dump();

  // A worker that stops answering (as in a read of a stalled share) is given up at the deadline.
  start = std::chrono::steady_clock::now();
  auto hung = std::async(std::launch::async, [&] { return call("preview_file", {{"path", hangs.string()}}); });
  const auto stuck = worker_busy_on(hangs);
  ASSERT_TRUE(stuck);
  ASSERT_EQ(::kill(*stuck, SIGSTOP), 0);
  Reply failed = hung.get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ASSERT_TRUE(failed.ok) << failed.value.dump();
  EXPECT_EQ(failed.value["content"],
            "[Couldn't create a preview (timed out or damaged file) — open it in the default app]");
  EXPECT_TRUE(wait_until([&] { return ::kill(*stuck, 0) != 0; }));  // killed and reaped

  ASSERT_TRUE(added.get().ok);
  runtime_->drain();
  EXPECT_EQ(found("wombat"), workers * 3);
}

// A plain-text file of a network share is read by a worker (its read may hang) with the same
// limit and cut as a local one.
TEST_F(ExtractionWorkersTest, APlainTextPreviewOnAShareIsReadByAWorker) {
  const ScopedNetworkFolder share(root_text());
  write_file(root() / "long.txt", std::string(262'144, 'a') + "bbbb");
  Reply added = call("add_folder", {{"path", root_text()}});
  ASSERT_TRUE(added.ok) << added.value.dump();
  runtime_->drain();
  extract::end_idle_workers();
  Reply shown = call("preview_file", {{"path", (root() / "long.txt").string()}});
  ASSERT_TRUE(shown.ok) << shown.value.dump();
  EXPECT_FALSE(extract::worker_pids().empty());  // the one that read it
  EXPECT_EQ(shown.value["content"],
            std::string(262'144, 'a') + "\n\n[...truncated — open in the default app for the full text]");
  EXPECT_EQ(shown.value["truncated"], true);
  EXPECT_EQ(shown.value["size"], 262'148);
}

// Sixteen small compressed PDFs whose CID font has a width array of 250,000 entries: the program
// and its workers together stay under 1.5 GB (proportional set size, sampled), and every one
// has its text.
TEST_F(ExtractionWorkersTest, CraftedPdfsStayWithinOneMemoryBound) {
  const std::string pdf = crafted_cid_pdf("wombat");
  ASSERT_LT(pdf.size(), 1'000'000u);
  for (int i = 0; i < 16; ++i) write_file(root() / fmt::format("crafted-{}.pdf", i), pdf);
  write_file(root() / "note.txt", "quokka facts");

  // Every 100 ms: reading the proportional sizes walks the workers' page tables, which slows them.
  sorvik::testing::TreeMemorySampler sampler(::getpid(), 100ms);
  Reply added = call("add_folder", {{"path", root_text()}});
  ASSERT_TRUE(added.ok) << added.value.dump();
  runtime_->drain();
  sampler.stop();

  std::fprintf(stderr, "[memory] peak %llu MiB (program and workers, PSS)\n",
               static_cast<unsigned long long>(sampler.peak_bytes() >> 20));
  EXPECT_LT(sampler.peak_bytes(), 1'500'000'000u);
  EXPECT_EQ(found("quokka"), 1u);
  EXPECT_EQ(found("wombat"), 16u);
}

}  // namespace
}  // namespace sorvik::indexer::test
