// The application log: the entry line, the first call, rotation at its threshold and the shifting
// of the old copies.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/log.h"
#include "support/testing.h"

namespace sorvik {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Tests append_log and rotate_log on real files, with the time fixed so that every entry begins
// with the known stamp [1700000123]. LogTest registers the clock before each test and withdraws it
// afterwards. append_log creates the folder if needed, moves an oversized log aside and then adds
// its entry, while rotate_log is also called directly to check how the numbered copies shift.
class FixedClock : public Clock {
 public:
  std::int64_t now_unix() const override { return 1'700'000'123; }
  std::chrono::steady_clock::time_point steady_now() const override { return {}; }
  void sleep_for(std::chrono::milliseconds) override {}
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { set_clock_for_testing(&clock_); }
  void TearDown() override { set_clock_for_testing(nullptr); }
  FixedClock clock_;
  TempDir dir_;
};

TEST_F(LogTest, FirstCallCreatesFolderAndOneEntryLine) {
  const fs::path folder = dir_ / "a/b/app.sorvik";
  append_log(folder, "perf", "search_ms=12 search_count=3");
  EXPECT_EQ(read_file(folder / "crash.log"), "[1700000123] perf search_ms=12 search_count=3\n");

  // A line break inside the text is written as it is, so one entry can cover several lines of the
  // file.
  append_log(folder, "watch", "two\nlines");
  EXPECT_EQ(read_file(folder / "crash.log"),
            "[1700000123] perf search_ms=12 search_count=3\n[1700000123] watch two\nlines\n");
}

TEST_F(LogTest, RotatesOnlyPastFiveMebibytes) {
  struct Case {
    std::uintmax_t size;
    bool rotated;
  };
  // 5 MiB is 5 * 1024 * 1024 = 5,242,880 bytes. A log of exactly that size is still appended to,
  // and one byte more rotates it. The size is taken before the entry is added, so the first case
  // ends at 5,242,907 bytes, with the 27-byte entry, and still has no copy.
  for (const Case c : {Case{5'242'880, false}, Case{5'242'881, true}}) {
    SCOPED_TRACE(c.size);
    TempDir dir;
    const fs::path log = dir / "crash.log";
    write_file(log, "");
    // Growing the file this way fills it with zero bytes, so megabytes need not be written.
    fs::resize_file(log, c.size);
    append_log(dir.path(), "startup", "0.1.0");
    const std::string entry = "[1700000123] startup 0.1.0\n";
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(dir / "crash.log.1"), c.size);
      EXPECT_EQ(read_file(log), entry);
    } else {
      EXPECT_FALSE(fs::exists(dir / "crash.log.1"));
      EXPECT_EQ(fs::file_size(log), c.size + entry.size());
    }
    EXPECT_FALSE(fs::exists(dir / "crash.log.2"));
  }
}

TEST_F(LogTest, RotationShiftsThreeCopiesAndDropsTheOldest) {
  const fs::path log = dir_ / "crash.log";
  write_file(dir_ / "crash.log.1", "one");
  write_file(dir_ / "crash.log.2", "two");
  write_file(dir_ / "crash.log.3", "three");
  write_file(log, "current");
  // The size serves as the mark by which the current log is recognised after it has become copy 1.
  fs::resize_file(log, LOG_ROTATE_BYTES);
  rotate_log(log);
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(fs::file_size(dir_ / "crash.log.1"), LOG_ROTATE_BYTES);
  // Copies have to move from the oldest on: 2 goes to 3 before 1 goes to 2, otherwise "one" would
  // overwrite "two".
  EXPECT_EQ(read_file(dir_ / "crash.log.2"), "one");
  EXPECT_EQ(read_file(dir_ / "crash.log.3"), "two");
  EXPECT_FALSE(fs::exists(dir_ / "crash.log.4"));
}

TEST_F(LogTest, RotationClosesAGapInTheCopies) {
  // Copy 1 missing: its rename fails, the others still run.
  const fs::path log = dir_ / "crash.log";
  write_file(dir_ / "crash.log.2", "two");
  write_file(log, "");
  fs::resize_file(log, LOG_ROTATE_BYTES);
  rotate_log(log);
  EXPECT_EQ(fs::file_size(dir_ / "crash.log.1"), LOG_ROTATE_BYTES);
  // The gap moves from copy 1 to copy 2: "two" went on to 3, and with no copy 1 nothing took its
  // place.
  EXPECT_FALSE(fs::exists(dir_ / "crash.log.2"));
  EXPECT_EQ(read_file(dir_ / "crash.log.3"), "two");
}

TEST_F(LogTest, UnusableFolderIsIgnored) {
  write_file(dir_ / "not-a-folder", "x");
  // Logging must not disturb its caller: a file in place of the folder, a path below a file and a
  // missing log are all passed over without an exception.
  append_log(dir_ / "not-a-folder", "perf", "lost");
  append_log(dir_ / "not-a-folder/below", "perf", "lost");
  rotate_log(dir_ / "missing/crash.log");
  EXPECT_EQ(read_file(dir_ / "not-a-folder"), "x");
}

TEST_F(LogTest, LinesFromManyThreadsStayWhole) {
  constexpr int threads = 8;
  constexpr int lines = 200;
  // An entry is 322 bytes with its line break, so 1600 of them come to about 515 kB. That is far
  // below the rotation threshold, and all lines stay in one file to be counted.
  const std::string payload(300, 'x');
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // t is copied because the loop goes on changing it while the thread runs.
    workers.emplace_back([&, t] {
      for (int i = 0; i < lines; ++i) append_log(dir_.path(), "perf", fmt::format("t{} {}", t, payload));
    });
  }
  for (auto& w : workers) w.join();
  std::istringstream text(read_file(dir_ / "crash.log"));
  int count = 0;
  for (std::string line; std::getline(text, line); ++count) {
    ASSERT_TRUE(line.starts_with("[1700000123] perf t")) << line;
    // An entry torn apart by another thread would lose its stamp or part of its payload, so both
    // ends are checked, and the count below shows that none was lost.
    ASSERT_TRUE(line.ends_with(payload)) << line;
  }
  EXPECT_EQ(count, threads * lines);
}

}  // namespace
}  // namespace sorvik
