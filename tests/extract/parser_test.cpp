// Parser isolation: outcomes and their diagnostics, the time limit, and the cap on live
// parser threads (abandoned threads keep their slot until they end).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "extract/parser.h"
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
      dir / "x.pdf", [](const std::filesystem::path&) -> ExtractResult { throw ExtractAbort("broken"); }, 20s);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(missing.kind, ParseOutcome::Kind::NoText);
  EXPECT_EQ(aborted.kind, ParseOutcome::Kind::NoText);
  EXPECT_NE(err.find("parser error " + (dir / "missing.txt").string() + ": io: "), std::string::npos) << err;
  EXPECT_NE(err.find("parser panic on " + (dir / "x.pdf").string() + "\n"), std::string::npos) << err;
  wait_for_no_live_parsers();
}

TEST(RunParser, TimeOutAbandonsTheThreadWhichKeepsItsSlot) {
  Gate gate;
  ::testing::internal::CaptureStderr();
  const ParseOutcome out = run_parser_with("/slow/file.pdf", gate.blocking_extractor(), 50ms);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "parser timeout (>20s) on /slow/file.pdf\n");
  EXPECT_EQ(out.kind, ParseOutcome::Kind::NoText);
  EXPECT_EQ(live_parsers.load(), 1u);
  gate.open_promise.set_value();
  wait_for_no_live_parsers();
}

TEST(RunParser, BackPressureAtTheCapAndServiceOnceASlotIsFree) {
  Gate gate;
  ::testing::internal::CaptureStderr();
  for (std::uint64_t i = 0; i < MAX_LIVE_PARSERS; ++i) run_parser_with("/hang.pdf", gate.blocking_extractor(), 1ms);
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(live_parsers.load(), MAX_LIVE_PARSERS);

  bool started = false;
  ::testing::internal::CaptureStderr();
  const ParseOutcome refused = run_parser_with(
      "/next.txt",
      [&](const std::filesystem::path&) -> ExtractResult {
        started = true;
        return std::optional<std::string>("x");
      },
      20s);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "parser back-pressure: skip /next.txt\n");
  EXPECT_EQ(refused.kind, ParseOutcome::Kind::BackPressure);
  EXPECT_FALSE(started);

  gate.open_promise.set_value();
  wait_for_no_live_parsers();
  const ParseOutcome served = run_parser_with(
      "/next.txt", [](const std::filesystem::path&) -> ExtractResult { return std::optional<std::string>("x"); }, 20s);
  EXPECT_EQ(served.kind, ParseOutcome::Kind::Text);
  wait_for_no_live_parsers();
}

}  // namespace
}  // namespace sorvik::extract
