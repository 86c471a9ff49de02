// Parser isolation: outcomes and their diagnostics, the time limit, and the cap on live
// parser threads (abandoned threads keep their slot until they end).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "extract/parser.h"
#include "extract/worker_main.h"
#include "extract/worker_pool.h"
#include "support/busy_worker.h"
#include "support/crafted_pdf.h"
#include "support/testing.h"

namespace sorvik::extract {
namespace {

using namespace std::chrono_literals;
using sorvik::testing::TempDir;
using sorvik::testing::write_file;

// Waits (bounded) until every parser thread has given its slot back.
void wait_for_no_live_parsers() {
  for (int i = 0; i < 2000 && live_parsers.load() != 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(live_parsers.load(), 0u);
}

ParseLimits stall_after(std::chrono::nanoseconds stall) {
  ParseLimits limits;
  limits.stall = stall;
  return limits;
}

struct Gate {
  std::promise<void> open_promise;
  std::shared_future<void> opened = open_promise.get_future().share();
  Extractor blocking_extractor() {
    auto f = opened;
    return [f](const std::filesystem::path&) -> ExtractResult {
      f.wait();
      return std::optional<std::string>("late");
    };
  }
};

TEST(RunParser, OutcomesAndTheirDiagnostics) {
  TempDir dir;
  write_file(dir / "a.txt", "");
  write_file(dir / "b.txt", "text");

  ::testing::internal::CaptureStderr();
  const ParseOutcome empty = run_parser(dir / "a.txt");
  const ParseOutcome text = run_parser(dir / "b.txt");
  const ParseOutcome unhandled = run_parser(dir / "c.bin");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(empty.kind, ParseOutcome::Kind::Text);  // an empty text is still text
  EXPECT_EQ(empty.text, "");
  EXPECT_EQ(text.kind, ParseOutcome::Kind::Text);
  EXPECT_EQ(text.text, "text");
  EXPECT_EQ(unhandled.kind, ParseOutcome::Kind::NoText);

  ::testing::internal::CaptureStderr();
  const ParseOutcome missing = run_parser(dir / "missing.txt");
  const ParseOutcome aborted = run_parser_with(
      dir / "x.pdf", [](const std::filesystem::path&) -> ExtractResult { throw ExtractAbort("broken"); }, {});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(missing.kind, ParseOutcome::Kind::Failed);
  EXPECT_EQ(aborted.kind, ParseOutcome::Kind::Failed);
  EXPECT_NE(err.find("parser error " + (dir / "missing.txt").string() + ": io: "), std::string::npos) << err;
  EXPECT_NE(err.find("parser panic on " + (dir / "x.pdf").string() + "\n"), std::string::npos) << err;
  wait_for_no_live_parsers();
}

TEST(RunParser, StalledParserIsAbandonedAndKeepsItsSlot) {
  // A parser blocked in a read spends no CPU: the stall limit gives it up.
  Gate gate;
  ::testing::internal::CaptureStderr();
  const ParseOutcome out = run_parser_with("/slow/file.pdf", gate.blocking_extractor(), stall_after(50ms));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "parser timeout (>20s) on /slow/file.pdf\n");
  EXPECT_EQ(out.kind, ParseOutcome::Kind::Unfinished);
  EXPECT_EQ(live_parsers.load(), 1u);
  EXPECT_EQ(abandoned_parsers.load(), 1u);
  gate.open_promise.set_value();
  wait_for_no_live_parsers();
  EXPECT_EQ(abandoned_parsers.load(), 0u);
}

// Burns the calling thread's own CPU time, looking at the stop request like a reader does.
void burn_cpu(std::chrono::nanoseconds amount) {
  auto used = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  const auto start = used();
  volatile std::uint64_t sink = 0;
  while (used() - start < amount) {
    throw_if_stopped();
    for (int i = 0; i < 10000; ++i) sink = sink + static_cast<std::uint64_t>(i);
  }
}

TEST(RunParser, LimitCountsTheParsersOwnCpuTimeNotItsWaitForTheProcessor) {
  // Busy loops on every processor at normal priority; the parser runs at background priority
  // (inherited from its caller, as on the parse pool) and needs 50 ms of CPU, a fifth of its
  // limit, however long it waits for the processor.
  std::atomic<bool> done{false};
  std::vector<std::thread> busy;
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
    busy.emplace_back([&] {
      volatile std::uint64_t n = 0;
      while (!done.load(std::memory_order_relaxed)) n = n + 1;
    });
  }
  ParseLimits limits;
  limits.cpu = 250ms;
  ParseOutcome out;
  std::thread caller([&] {
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
    out = run_parser_with(
        "/busy.pdf",
        [](const std::filesystem::path&) -> ExtractResult {
          burn_cpu(50ms);
          return std::optional<std::string>("done");
        },
        limits);
  });
  caller.join();
  done = true;
  for (auto& t : busy) t.join();
  EXPECT_EQ(out.kind, ParseOutcome::Kind::Text);
  EXPECT_EQ(out.text, "done");
  wait_for_no_live_parsers();
}

TEST(RunParser, GivenUpParserStopsItsOwnWork) {
  // A parser past its CPU limit, and one whose caller cancels, is asked to stop: it ends at its
  // next loop head instead of running on, and gives its slot back.
  std::atomic<bool> cancel{false};
  struct Case {
    const char* path;
    std::chrono::nanoseconds cpu;
    bool cancel;
    const char* line;
  };
  const Case cases[] = {
      {"/spin.pdf", 50ms, false, "parser timeout (>20s) on /spin.pdf\n"},
      {"/cancelled.pdf", 3600s, true, "parser cancelled on /cancelled.pdf\n"},
  };
  for (const auto& c : cases) {
    ParseLimits limits;
    limits.cpu = c.cpu;
    limits.cancel = &cancel;
    std::thread canceller;
    if (c.cancel)
      canceller = std::thread([&] {
        std::this_thread::sleep_for(50ms);
        cancel = true;
      });
    ::testing::internal::CaptureStderr();
    const ParseOutcome out = run_parser_with(
        c.path,
        [](const std::filesystem::path&) -> ExtractResult {
          burn_cpu(std::chrono::hours(1));
          return std::optional<std::string>("never");
        },
        limits);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(out.kind, ParseOutcome::Kind::Unfinished) << c.path;
    wait_for_no_live_parsers();
    EXPECT_EQ(abandoned_parsers.load(), 0u);
  }
  // Once cancelled, no parser is started at all.
  bool started = false;
  ParseLimits limits;
  limits.cancel = &cancel;
  const ParseOutcome out = run_parser_with(
      "/later.txt",
      [&](const std::filesystem::path&) -> ExtractResult {
        started = true;
        return std::optional<std::string>("x");
      },
      limits);
  EXPECT_EQ(out.kind, ParseOutcome::Kind::Unfinished);
  EXPECT_FALSE(started);
}

TEST(RunParser, BackPressureAtTheCapAndServiceOnceASlotIsFree) {
  Gate gate;
  ::testing::internal::CaptureStderr();
  for (std::uint64_t i = 0; i < MAX_LIVE_PARSERS; ++i)
    run_parser_with("/hang.pdf", gate.blocking_extractor(), stall_after(1ms));
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(live_parsers.load(), MAX_LIVE_PARSERS);

  bool started = false;
  ::testing::internal::CaptureStderr();
  const ParseOutcome refused = run_parser_with("/next.txt",
                                               [&](const std::filesystem::path&) -> ExtractResult {
                                                 started = true;
                                                 return std::optional<std::string>("x");
                                               },
                                               {});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "parser back-pressure: skip /next.txt\n");
  EXPECT_EQ(refused.kind, ParseOutcome::Kind::BackPressure);
  EXPECT_FALSE(started);

  gate.open_promise.set_value();
  wait_for_no_live_parsers();
  const ParseOutcome served = run_parser_with(
      "/next.txt", [](const std::filesystem::path&) -> ExtractResult { return std::optional<std::string>("x"); }, {});
  EXPECT_EQ(served.kind, ParseOutcome::Kind::Text);
  wait_for_no_live_parsers();
}

// What /proc says of a running worker: its limits, its status and its open descriptors.
std::string proc_text(pid_t pid, const std::string& what) {
  return sorvik::testing::read_file("/proc/" + std::to_string(pid) + "/" + what);
}

TEST(ExtractionWorkers, RunWithTheirLimitsAndTakeNothingFromTheProgram) {
  TempDir dir;
  write_file(dir / "b.txt", "text");
  ASSERT_EQ(run_parser(dir / "b.txt").text, "text");
  const auto pids = worker_pids();
  ASSERT_FALSE(pids.empty());
  ASSERT_LE(pids.size(), static_cast<std::size_t>(worker_count(std::thread::hardware_concurrency())));
  const pid_t pid = pids.front();
  const std::string limits = proc_text(pid, "limits");
  const auto from = limits.find("Max address space");
  ASSERT_NE(from, std::string::npos);
  const std::string as_line = limits.substr(from, limits.find('\n', from) - from);
  if (worker_memory_limit_enabled()) {
    // The soft limit holds an idle worker; each document's grant raises it for its time.
    EXPECT_NE(as_line.substr(std::string("Max address space").size(), 22).find_first_of("0123456789"),
              std::string::npos)
        << as_line;
  }
  EXPECT_EQ(proc_text(pid, "oom_score_adj"), "1000\n");
  EXPECT_NE(proc_text(pid, "status").find("NoNewPrivs:\t1"), std::string::npos);
  std::size_t fds = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++fds;
  EXPECT_LE(fds, 4u);  // the channel (in, out and its private copy) and standard error
  const std::string env = proc_text(pid, "environ");
  EXPECT_EQ(env.find("PATH="), std::string::npos) << env;
}

// A document over its CPU budget or its memory limit ends its worker and fails (tried again once
// it changes); the next document is served by a new worker. With the ordinary budget the
// 4 MB crafted document has its text (it takes a parser to about 350 MB); five times its fonts
// pass the limit.
TEST(ExtractionWorkers, OverBudgetDocumentsFailAndTheNextIsServed) {
  TempDir dir;
  write_file(dir / "crafted.pdf", sorvik::testing::crafted_pdf("wombat"));
  write_file(dir / "b.txt", "text");
  ParseLimits tight;
  tight.cpu = std::chrono::milliseconds(20);
  ::testing::internal::CaptureStderr();
  const ParseOutcome over = run_parser(dir / "crafted.pdf", tight);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(over.kind, ParseOutcome::Kind::Failed);
  EXPECT_NE(err.find("parser timeout (>0s) on " + (dir / "crafted.pdf").string()), std::string::npos) << err;
  EXPECT_EQ(run_parser(dir / "b.txt").text, "text");

  const ParseOutcome whole = run_parser(dir / "crafted.pdf");
  ASSERT_EQ(whole.kind, ParseOutcome::Kind::Text);
  EXPECT_NE(whole.text.find("wombat"), std::string::npos);

  if (!worker_memory_limit_enabled()) return;
  write_file(dir / "larger.pdf", sorvik::testing::crafted_pdf("wombat", 20000));
  ::testing::internal::CaptureStderr();
  const ParseOutcome too_large = run_parser(dir / "larger.pdf");
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(too_large.kind, ParseOutcome::Kind::Failed);
  EXPECT_NE(err.find("parser panic on " + (dir / "larger.pdf").string()), std::string::npos) << err;
  EXPECT_EQ(run_parser(dir / "b.txt").text, "text");
}

// A worker that dies on a document is replaced and the document sent again once; what comes of it
// after a second death is judged by the cause. Ended from outside (kill -9 as the user or the
// kernel's out-of-memory killer sends it, or a plain SIGTERM) with its own memory below its grant:
// the document is left unfinished, to be tried again. A crash: the document failed.
TEST(ExtractionWorkers, ADocumentFailsOnlyWhenItsWorkerDiesOfIt) {
  TempDir dir;
  const auto slow = dir / "slow.pdf";
  write_file(slow, sorvik::testing::crafted_pdf("wombat", 4000, 24));  // a second or more of work
  struct Case {
    int signal;
    ParseOutcome::Kind kind;
  };
  const Case cases[] = {{SIGKILL, ParseOutcome::Kind::Unfinished},
                        {SIGTERM, ParseOutcome::Kind::Unfinished},
                        {SIGSEGV, ParseOutcome::Kind::Failed},
                        {SIGABRT, ParseOutcome::Kind::Failed}};
  for (const Case& c : cases) {
    auto outcome = std::async(std::launch::async, [&] { return run_parser(slow); });
    pid_t last = 0;
    for (int death = 0; death < 2; ++death) {
      const auto pid = sorvik::testing::worker_busy_on(slow, last);
      ASSERT_TRUE(pid) << ::strsignal(c.signal);
      ASSERT_EQ(::kill(*pid, c.signal), 0);
      last = *pid;
    }
    EXPECT_EQ(outcome.get().kind, c.kind) << ::strsignal(c.signal);
  }
}

// A cancel ends the worker too, and says nothing about the document: it is tried again.
TEST(ExtractionWorkers, CancelEndsTheWorkerAndLeavesTheDocumentUnfinished) {
  TempDir dir;
  write_file(dir / "heavy.pdf", sorvik::testing::crafted_pdf("wombat"));
  std::atomic<bool> cancel{false};
  auto outcome = std::async(std::launch::async, [&] { return run_parser(dir / "heavy.pdf", &cancel); });
  for (int i = 0; i < 4000 && !worker_on(dir / "heavy.pdf"); ++i) std::this_thread::sleep_for(1ms);
  cancel.store(true);
  EXPECT_EQ(outcome.get().kind, ParseOutcome::Kind::Unfinished);
}

}  // namespace
}  // namespace sorvik::extract
