// Text extraction in worker processes, entered where the page enters (add_folder,
// reindex_folder, search, preview_file): workers killed while idle or in the middle of a
// document cost no document its text (on machines of several sizes, as the memory budget sees
// them) while a worker that crashes on one costs it its text and counts as the job's error, a
// document that needs the largest grant does not hold the rest of its batch, a preview answers
// within its 20 seconds while indexing keeps every worker busy, and crafted documents stay
// within one memory bound for the program and its workers together.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <optional>

#include "command_fixture.h"
#include "extract/parser.h"
#include "extract/worker_pool.h"
#include "support/busy_worker.h"
#include "support/crafted_pdf.h"
#include "support/process_memory.h"

namespace sorvik::indexer::test {
namespace {

using namespace std::chrono_literals;
using sorvik::testing::crafted_cid_pdf;
using sorvik::testing::crafted_pdf;
using sorvik::testing::worker_busy_on;

// Polls `done` every 20 ms for up to 90 s: what a worker does on a loaded machine (CI may share
// it) takes its time.
bool eventually(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + 90s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// About 1 MB; keeps a worker busy for a second or more while it stays small (about 50 MB).
std::string slow_pdf(std::string_view word) { return crafted_pdf(word, 4000, 24); }

// Under the least budget (256 MiB, a machine of 4 GiB: with eight workers an ordinary grant of
// 64 MiB and a largest of 96 MiB), crafted PDFs that take a parser to about 50 MiB, within the
// ordinary grant, and to about 70 MiB, more than it and within the largest. Small enough for a
// machine whose processors are all busy to read them in a minute or two.
constexpr std::uint64_t kLeastBudgetMachineGib = 4;
std::string within_ordinary_grant_pdf(std::string_view word) { return crafted_cid_pdf(word, 55'000); }
std::string needs_more_than_ordinary_pdf(std::string_view word) { return crafted_cid_pdf(word, 75'000); }

class ExtractionWorkersTest : public CommandTest {
 protected:
  // Paths found by content through the page's search.
  std::size_t found(const std::string& word) {
    Reply r = call("search", {{"args", {{"query", word}, {"mode", "body"}, {"limit", 500}}}});
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.ok ? r.value.size() : 0;
  }
  std::int64_t folder_id() { return q_int("SELECT id FROM folders"); }
  // The last "indexing-progress" that ended a job.
  nlohmann::json last_job_end() const {
    const auto events = shell_->payloads("indexing-progress");
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if ((*it)["done"] == true) return *it;
    }
    return {};
  }
  void reindex() {
    Reply r = call("reindex_folder", {{"id", folder_id()}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    runtime_->drain();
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

// The machine's memory as the extraction budget sees it: a file in the form of /proc/meminfo,
// read in place of it for the test's life.
class ScopedMachineMemory {
 public:
  ScopedMachineMemory(const std::filesystem::path& dir, std::uint64_t gib) {
    const auto meminfo = dir / "meminfo";
    write_file(meminfo, fmt::format("MemTotal:       {} kB\nMemFree:        1024 kB\n", gib << 20));
    extract::size_extraction_budget_from(meminfo);
  }
  ~ScopedMachineMemory() { extract::size_extraction_budget_from("/proc/meminfo"); }
  ScopedMachineMemory(const ScopedMachineMemory&) = delete;
  ScopedMachineMemory& operator=(const ScopedMachineMemory&) = delete;
};

struct WorkerDeath {
  std::uint64_t machine_gib;
  int signal;  // sent twice: to the worker on the document, then to the one that takes it again
  bool text_stays;
};

class WorkerDeathsTest : public ExtractionWorkersTest, public ::testing::WithParamInterface<WorkerDeath> {};

// A changed document whose worker is ended in the middle of it, and its replacement too. kill -9
// (the user, or the kernel's out-of-memory killer, which takes the workers first) says nothing
// about the document: it keeps the text it had, the job counts no error, and the next run reads
// it again. A worker that crashes on it twice is the document's failure: it loses its text and
// the job counts the error (and leaves no "needs re-indexing" mark that another run would not
// clear). The rest of the job is indexed in every case.
TEST_P(WorkerDeathsTest, OnlyTheDocumentsOwnFailureCostsItsText) {
  const WorkerDeath c = GetParam();
  const ScopedMachineMemory machine(dir_.path(), c.machine_gib);
  const auto slow = root() / "slow.pdf";
  write_file(slow, slow_pdf("wombat"));
  for (int i = 0; i < 10; ++i) write_file(root() / fmt::format("note-{}.txt", i), "quokka facts");
  Reply added = call("add_folder", {{"path", root_text()}});
  ASSERT_TRUE(added.ok) << added.value.dump();
  runtime_->drain();
  ASSERT_EQ(found("wombat"), 1u);
  // The job's road alone: the folder's watcher would read the change by itself. Re-indexing
  // starts a new one after the change.
  state_->watchers->remove(folder_id());
  ASSERT_TRUE(wait_until([] { return watcher::live_applying_threads() == 0; }));

  write_file(slow, slow_pdf("dingo"));
  write_file(root() / "later.txt", "numbat facts");
  auto job = std::async(std::launch::async, [&] { reindex(); });
  const auto first = worker_busy_on(slow);
  ASSERT_TRUE(first);
  ASSERT_EQ(::kill(*first, c.signal), 0);
  const auto second = worker_busy_on(slow, *first);
  ASSERT_TRUE(second);
  ASSERT_EQ(::kill(*second, c.signal), 0);
  job.get();

  const nlohmann::json end = last_job_end();
  EXPECT_EQ(found("quokka"), 10u);
  EXPECT_EQ(found("numbat"), 1u);
  EXPECT_EQ(found("dingo"), 0u);
  const auto pids = extract::worker_pids();
  EXPECT_EQ(std::find(pids.begin(), pids.end(), *second), pids.end());
  if (!c.text_stays) {
    EXPECT_EQ(found("wombat"), 0u);
    EXPECT_EQ(end["errors"], 1) << end.dump();
    EXPECT_EQ(q_int("SELECT needs_reindex FROM folders"), 0);
    return;
  }
  EXPECT_EQ(found("wombat"), 1u);
  EXPECT_EQ(end["errors"], 0) << end.dump();
  // The next run, not forced (as at start), finds the file changed and reads it.
  const auto path = db::folder_path_by_id(*state_->db, folder_id());
  ASSERT_TRUE(path);
  startup_index_job(env(), folder_id(), *path);
  EXPECT_EQ(found("dingo"), 1u);
  EXPECT_EQ(found("wombat"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Machines, WorkerDeathsTest,
                         ::testing::Values(WorkerDeath{4, SIGKILL, true}, WorkerDeath{8, SIGKILL, true},
                                           WorkerDeath{24, SIGKILL, true}, WorkerDeath{24, SIGSEGV, false}),
                         [](const ::testing::TestParamInfo<WorkerDeath>& param_info) {
                           return fmt::format("{}GiB_{}", param_info.param.machine_gib,
                                              param_info.param.signal == SIGKILL ? "Killed" : "Crashed");
                         });

// The least budget, whose largest grant is more than the ordinary one, and a document in the
// folder that needs more than the ordinary grant ("wombat").
class HeavyLaneTest : public ExtractionWorkersTest {
 protected:
  void SetUp() override {
    ExtractionWorkersTest::SetUp();
    machine_.emplace(dir_.path(), kLeastBudgetMachineGib);
    const auto& budget = extract::extraction_budget();
    if (budget.largest_grant(false) <= budget.ordinary_grant())
      GTEST_SKIP() << "with this few workers the ordinary grant is already the largest";
    write_file(heavy, needs_more_than_ordinary_pdf("wombat"));
  }
  void TearDown() override {
    machine_.reset();
    ExtractionWorkersTest::TearDown();
  }
  const std::filesystem::path heavy = root() / "crafted.pdf";

 private:
  std::optional<ScopedMachineMemory> machine_;
};

// A document that needs more than the ordinary grant runs again with the largest, one such at a
// time, beside the job: while it runs (stopped here, as a long one would take its time) the
// rest of its batch is already found. Then it has its text too, and the job counts no error.
TEST_F(HeavyLaneTest, ADocumentWaitingForTheLargestGrantDoesNotHoldItsBatch) {
  for (int i = 0; i < 20; ++i) write_file(root() / fmt::format("small-{}.pdf", i), crafted_pdf("quokka", 2, 4));
  const auto before = extract::pool_figures().run_again_with_more_memory;
  auto added = std::async(std::launch::async, [&] { return call("add_folder", {{"path", root_text()}}); });

  // The worker of its run with the largest grant, stopped once it has the document.
  ASSERT_TRUE(eventually([&] { return extract::pool_figures().run_again_with_more_memory > before; }));
  const auto stopped = worker_busy_on(heavy);
  ASSERT_TRUE(stopped);
  ASSERT_EQ(::kill(*stopped, SIGSTOP), 0);
  EXPECT_TRUE(eventually([&] { return found("quokka") == 20; }));
  EXPECT_EQ(found("wombat"), 0u);
  ASSERT_EQ(::kill(*stopped, SIGCONT), 0);

  ASSERT_TRUE(added.get().ok);
  runtime_->drain();
  EXPECT_EQ(found("wombat"), 1u);
  EXPECT_EQ(found("quokka"), 20u);
  EXPECT_EQ(last_job_end()["errors"], 0) << last_job_end().dump();
}

// A document that needs the largest grant begins its second run as soon as its first one ends,
// not when the slowest document of its batch is done: here that one's worker is stopped, and the
// heavy document's run with the largest grant still begins.
TEST_F(HeavyLaneTest, ADocumentNeedingTheLargestGrantDoesNotWaitForItsBatch) {
  const auto held = root() / "held.pdf";
  write_file(held, slow_pdf("dingo"));
  const auto before = extract::pool_figures().run_again_with_more_memory;
  auto added = std::async(std::launch::async, [&] { return call("add_folder", {{"path", root_text()}}); });

  const auto stopped = worker_busy_on(held);
  ASSERT_TRUE(stopped);
  ASSERT_EQ(::kill(*stopped, SIGSTOP), 0);
  EXPECT_TRUE(eventually([&] {
    return extract::pool_figures().run_again_with_more_memory > before && extract::worker_on(heavy).has_value();
  }));
  ASSERT_EQ(::kill(*stopped, SIGCONT), 0);

  ASSERT_TRUE(added.get().ok);
  runtime_->drain();
  EXPECT_EQ(found("wombat"), 1u);
  EXPECT_EQ(found("dingo"), 1u);
  EXPECT_EQ(last_job_end()["errors"], 0) << last_job_end().dump();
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

  // The workers are started first, side by side, so that the job's first documents go to all of
  // them at once: started on demand, one after another, the first are done before the last begin.
  {
    std::vector<std::future<extract::ParseOutcome>> warm;
    for (std::uint64_t i = 0; i < side_by_side; ++i) {
      warm.push_back(std::async(std::launch::async, [&] { return extract::extract_in_worker(hangs, {}); }));
    }
    for (auto& w : warm) EXPECT_EQ(w.get().kind, extract::ParseOutcome::Kind::Text);
  }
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

// Eight crafted PDFs, as many as the most workers, so that every worker could take one at once.
// With the least budget (with eight workers three such documents at a time) the program and its
// workers together stay under the budget and 64 MiB more (proportional set size, sampled), where
// all eight at once come to about 400 MiB; one of them needs more than the ordinary grant, so its
// first run is cut off at that grant and it runs again with the largest, within the same bound.
// Every one has its text. How long heavy documents take is bench_heavy_documents' business.
TEST_F(ExtractionWorkersTest, CraftedPdfsStayWithinOneMemoryBound) {
  const ScopedMachineMemory machine(dir_.path(), kLeastBudgetMachineGib);  // whatever this machine has
  const auto& budget = extract::extraction_budget();
  const auto again_before = extract::pool_figures().run_again_with_more_memory;
  for (int i = 0; i < 7; ++i) {
    write_file(root() / fmt::format("crafted-{}.pdf", i), within_ordinary_grant_pdf("wombat"));
  }
  write_file(root() / "crafted-more.pdf", needs_more_than_ordinary_pdf("wombat"));
  write_file(root() / "note.txt", "quokka facts");

  // Every 100 ms and at the workers' own priority: reading the proportional sizes walks their
  // page tables, which slows them.
  sorvik::testing::TreeMemorySampler sampler(::getpid(), 100ms, /*background=*/true);
  Reply added = call("add_folder", {{"path", root_text()}});
  ASSERT_TRUE(added.ok) << added.value.dump();
  runtime_->drain();
  sampler.stop();

  std::fprintf(stderr, "[memory] peak %llu MiB (program and workers, PSS)\n",
               static_cast<unsigned long long>(sampler.peak_bytes() >> 20));
  EXPECT_LT(sampler.peak_bytes(), budget.total() + (64ull << 20));
  // With few processors the ordinary grant is the largest already, and the document fits it.
  if (budget.largest_grant(false) > budget.ordinary_grant()) {
    EXPECT_GE(extract::pool_figures().run_again_with_more_memory - again_before, 1u);
  }
  EXPECT_EQ(found("quokka"), 1u);
  EXPECT_EQ(found("wombat"), 8u);
}

}  // namespace
}  // namespace sorvik::indexer::test
