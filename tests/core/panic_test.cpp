// The panic report of real crashing processes: the block in the log and on standard error, the
// thread's name, the location and message, and that the process still dies as it would have.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "core/log.h"
#include "core/panic.h"
#include "support/testing.h"

namespace sorvik {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_process;
using testing::TempDir;

struct Crash {
  const char* mode;
  int exit_code;
  const char* thread;
  const char* location;  // a regular expression
  const char* message;
};

class PanicReport : public ::testing::TestWithParam<Crash> {};

// After its report the hook hands a fault to the previous handler. Under AddressSanitizer that
// is the sanitizer's own, which ends the process with 1 instead of dying of the signal.
int fault_exit_code() {
#if defined(__SANITIZE_ADDRESS__)
  return 1;
#else
  return 128 + SIGSEGV;
#endif
}

int expected_exit(const Crash& c) { return c.exit_code == 128 + SIGSEGV ? fault_exit_code() : c.exit_code; }

TEST_P(PanicReport, WritesTheBlockThenDies) {
  const Crash c = GetParam();
  TempDir dir;
  const fs::path log = dir / "crash.log";
  const auto result = run_process(PANIC_HELPER, {log.string(), c.mode});
  EXPECT_EQ(result.exit_code, expected_exit(c)) << result.err;

  const std::string text = read_file(log);
  const std::regex block(
      "^\n==== PANIC @ [1-9][0-9]+ ====\nthread: ([^\n]*)\nlocation: ([^\n]*)\nmessage: ([^\n]*)\n"
      "backtrace:\n(([^\n]+\n)+)$");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, block)) << text;
  EXPECT_EQ(m[1], c.thread);
  EXPECT_TRUE(std::regex_match(m[2].str(), std::regex(c.location))) << m[2];
  EXPECT_EQ(m[3], c.message);
  // Standard error carries the same block and one more line end.
  EXPECT_NE(result.err.find(text + "\n"), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Crashes, PanicReport,
    ::testing::Values(
        Crash{"throw-main", 128 + SIGABRT, "main", "unknown", "the index is inconsistent"},
        Crash{"panic-named", 128 + SIGABRT, "qx-parse-3", ".*panic_helper\\.cpp:[0-9]+:[0-9]+",
              "slot already taken"},
        Crash{"throw-int-unnamed", 128 + SIGABRT, "unnamed", "unknown", "<non-string panic payload>"},
        Crash{"fault-main", 128 + SIGSEGV, "main", "signal SIGSEGV at address 0x0", "Segmentation fault"},
        Crash{"fault-named", 128 + SIGSEGV, "qx-walk-1", "signal SIGSEGV at address 0x0",
              "Segmentation fault"},
        Crash{"abort-unnamed", 128 + SIGABRT, "unnamed", "signal SIGABRT", "Aborted"},
        Crash{"report", 0, "main", "jobs\\.cpp:10:5", "job failed"},
        Crash{"fatal-startup", 101, "main", ".*panic_helper\\.cpp:[0-9]+:[0-9]+",
              "cannot create the data folder"}),
    [](const auto& test_info) {
      std::string name = test_info.param.mode;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

TEST(PanicReportLog, RotatesBeforeWritingAndSurvivesAMissingFolder) {
  TempDir dir;
  const fs::path log = dir / "crash.log";
  testing::write_file(log, "");
  fs::resize_file(log, LOG_ROTATE_BYTES);
  auto result = run_process(PANIC_HELPER, {log.string(), "fault-main"});
  EXPECT_EQ(result.exit_code, fault_exit_code());
  EXPECT_EQ(fs::file_size(dir / "crash.log.1"), LOG_ROTATE_BYTES);
  EXPECT_TRUE(read_file(log).starts_with("\n==== PANIC @ "));

  // No log folder: the report still reaches standard error and the process still dies.
  result = run_process(PANIC_HELPER, {(dir / "gone/crash.log").string(), "throw-main"});
  EXPECT_EQ(result.exit_code, 128 + SIGABRT);
  EXPECT_NE(result.err.find("message: the index is inconsistent\n"), std::string::npos);
  // The default terminate report follows ours.
  EXPECT_NE(result.err.find("terminate called after throwing"), std::string::npos) << result.err;
}

// The report goes to a file of the user's alone, and never through a link planted in its place.
TEST(PanicReportLog, IsPrivateAndNeverFollowsALink) {
  TempDir dir;
  const fs::path log = dir / "crash.log";
  EXPECT_EQ(run_process(PANIC_HELPER, {log.string(), "fault-main"}).exit_code, fault_exit_code());
  EXPECT_EQ(fs::status(log).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  const fs::path planted = dir / "planted";
  fs::create_directories(planted);
  testing::write_file(dir / "victim", "keep");
  fs::create_symlink(dir / "victim", planted / "crash.log");
  const auto result = run_process(PANIC_HELPER, {(planted / "crash.log").string(), "throw-main"});
  EXPECT_EQ(result.exit_code, 128 + SIGABRT);
  EXPECT_NE(result.err.find("message: the index is inconsistent\n"), std::string::npos) << result.err;
  EXPECT_EQ(read_file(dir / "victim"), "keep");
}

// A start-up that fails before the hook is installed has no log yet, and its main thread still
// carries the process's name: the report goes to standard error and names the thread "main".
TEST(PanicReportEarly, AFailureBeforeTheHookNamesTheMainThread) {
  TempDir dir;
  const auto result = run_process(PANIC_HELPER, {(dir / "crash.log").string(), "fatal-before-hook"});
  EXPECT_EQ(result.exit_code, 101);
  EXPECT_NE(result.err.find("\nthread: main\nlocation: "), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("\nmessage: no data folder\n"), std::string::npos) << result.err;
  EXPECT_FALSE(fs::exists(dir / "crash.log"));
}

}  // namespace
}  // namespace sorvik
