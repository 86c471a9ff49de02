// The service's install and removal sequences against the in-memory service manager, with real
// program folders and a clock that counts the pauses instead of waiting.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/clock.h"
#include "cli/service_modes.h"
#include "platform/service_manager/memory_manager.h"
#include "support/testing.h"
#include "volumes/service_version.h"

namespace sorvik::cli {
namespace {

namespace fs = std::filesystem;
using service_manager::MemoryServiceManager;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Runs install_service, uninstall_service and run_service, plus the version comparison, without
// touching a real service manager. SetUp fills a ServiceSetup with an in-memory manager, temporary
// paths and a collector for error lines. A test then changes the manager's state or plants a
// failure, runs one sequence, and compares the exit code with the recorded calls, the files on
// disk and the error lines. Pauses go to the clock registered in SetUp, so poll and retry counts
// can be checked exactly until TearDown withdraws it.
class CountingClock : public Clock {
 public:
  std::int64_t now_unix() const override { return 1'700'000'000; }
  std::chrono::steady_clock::time_point steady_now() const override { return {}; }
  // Returns at once, so a test of a long wait takes no time. The check fails the running test if a
  // pause is not 100 ms, which makes the count a measure of time: 150 sleeps stand for 15 seconds.
  void sleep_for(std::chrono::milliseconds d) override {
    ++sleeps;
    EXPECT_EQ(d, std::chrono::milliseconds(100));
  }
  int sleeps = 0;
};

class ServiceModes : public ::testing::Test {
 protected:
  void SetUp() override {
    set_clock_for_testing(&clock_);
    write_file(exe_, "program bytes");
    setup_.manager = &manager_;
    setup_.program_folder = folder_;
    // The lambda captures the fixture, so copies of setup_ made inside a test still install from
    // the same exe_.
    setup_.current_exe = [this]() -> Result<fs::path> { return exe_; };
    // Tests that check errors per case replace this in their own copy, otherwise lines of earlier
    // cases would pile up in errors_.
    setup_.error_line = [this](const std::string& line) { errors_.push_back(line); };
  }
  // The clock was registered by address, so it has to be withdrawn before the fixture and its
  // clock_ are destroyed.
  void TearDown() override { set_clock_for_testing(nullptr); }

  fs::path target() const { return folder_ / "sorvik-service"; }

  // Must stay declared before exe_ and folder_, whose initialisers build their paths from it.
  TempDir dir_;
  fs::path exe_ = dir_ / "build/sorvik";
  // SetUp does not create this folder, so a fresh install has to make it itself.
  fs::path folder_ = dir_ / "opt/sorvik-service";
  CountingClock clock_;
  MemoryServiceManager manager_;
  ServiceSetup setup_;
  std::vector<std::string> errors_;
};

TEST_F(ServiceModes, FreshInstallCopiesCreatesAndStarts) {
  EXPECT_EQ(install_service(setup_), 0);
  EXPECT_EQ(read_file(target()), "program bytes");
  EXPECT_EQ(fs::status(target()).permissions(), fs::perms(0755));
  ASSERT_TRUE(manager_.spec.has_value());
  EXPECT_EQ(manager_.spec->display_name, "Sorvik 드라이브 색인");
  EXPECT_EQ(manager_.spec->program, target());
  EXPECT_EQ(manager_.spec->arguments, std::vector<std::string>{"--service"});
  EXPECT_EQ(manager_.description, service_manager::DESCRIPTION);
  // No stop and no query appear, because open finds no service. The description can only be set
  // once the service exists, and the start comes last.
  EXPECT_EQ(manager_.calls,
            (std::vector<std::string>{"connect", "open", "create", "set_description", "start"}));
  EXPECT_EQ(manager_.state, service_manager::RUNNING);
  EXPECT_TRUE(errors_.empty());
}

TEST_F(ServiceModes, InstallAsksTheRunningServiceForItsVersion) {
  struct Case {
    std::optional<std::string> answer;  // none: no service answers
    int exit_code;
  };
  const Case cases[] = {
      {"OK 9.35.0", 1}, {"OK 10", 1}, {"OK 9.34.4.1", 1}, {"OK 9.34.4", 0},
      {"OK 9.34.3", 0}, {"OK", 0},    {"OK9.99", 0},      {std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.value_or("<no answer>"));
    MemoryServiceManager manager;
    std::vector<std::string> errors;
    ServiceSetup setup = setup_;
    setup.manager = &manager;
    setup.error_line = [&](const std::string& line) { errors.push_back(line); };
    // Runs inside install_service, so the checks here pin the request text and the timeout that
    // the sequence passes.
    setup.pipe_request = [&](std::string_view request, int timeout) -> Result<std::string> {
      EXPECT_EQ(request, "PING");
      EXPECT_EQ(timeout, 3);
      if (!c.answer) return fail(AppError::io("connection refused"));
      return *c.answer;
    };
    EXPECT_EQ(install_service(setup), c.exit_code);
    if (c.exit_code == 1) {
      EXPECT_EQ(errors, std::vector<std::string>{
                            "[service] 이미 설치된 서비스가 더 새 버전입니다 — 앱을 먼저 업데이트하세요"});
      // The refusal comes before even "connect", so a newer service is left running and untouched.
      EXPECT_TRUE(manager.calls.empty());
    } else {
      EXPECT_TRUE(manager.installed);
    }
  }
}

TEST_F(ServiceModes, UpdateStopsWaitsCopiesAndStarts) {
  write_file(target(), "old program");
  manager_.installed = true;
  manager_.state = service_manager::RUNNING;
  // Three queries find the service not yet stopped and are each followed by a pause. The fourth
  // sees it stopped and needs none, hence 4 queries and 3 sleeps below.
  manager_.queries_until_stopped = 3;
  EXPECT_EQ(install_service(setup_), 0);
  EXPECT_EQ(read_file(target()), "program bytes");
  EXPECT_EQ(manager_.queries, 4);
  EXPECT_EQ(clock_.sleeps, 3);
  EXPECT_EQ(manager_.calls.front(), "connect");
  EXPECT_EQ(manager_.calls.back(), "start");
  // An installed service is reused: only its program file is replaced, and it is not registered a
  // second time.
  EXPECT_EQ(std::count(manager_.calls.begin(), manager_.calls.end(), "create"), 0);
}

TEST_F(ServiceModes, StopPollingGivesUpAfter150Polls) {
  manager_.installed = true;
  manager_.state = service_manager::STOP_PENDING;
  // With -1 the manager never reports the service as stopped, so only the poll limit ends the
  // wait.
  manager_.queries_until_stopped = -1;
  EXPECT_EQ(install_service(setup_), 0);  // the sequence goes on
  EXPECT_EQ(manager_.queries, 150);
  // Each poll is followed by a pause, the last one too, so giving up takes 150 times 100 ms, or 15
  // seconds.
  EXPECT_EQ(clock_.sleeps, 150);

  // Removal keeps the same limit, and it also goes on after giving up: the service and the folder
  // filled by the install above are both gone at the end.
  MemoryServiceManager again;
  again.installed = true;
  again.state = service_manager::RUNNING;
  again.queries_until_stopped = -1;
  setup_.manager = &again;
  clock_.sleeps = 0;
  EXPECT_EQ(uninstall_service(setup_), 0);
  EXPECT_EQ(again.queries, 150);
  EXPECT_FALSE(again.installed);
  EXPECT_FALSE(fs::exists(folder_));
}

TEST_F(ServiceModes, CopyIsTriedFiftyOneTimes) {
  fs::create_directories(target());  // a folder where the program belongs: every copy fails
  EXPECT_EQ(install_service(setup_), 1);
  // The pause falls between tries and not after the last, so 51 tries make 50 pauses, or 5
  // seconds.
  EXPECT_EQ(clock_.sleeps, 50);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_TRUE(errors_[0].starts_with("[service] ")) << errors_[0];
  EXPECT_NE(errors_[0].find(target().string()), std::string::npos) << errors_[0];
  // The copy comes before the service is created, so a failed copy leaves no service pointing at a
  // program that is not there.
  EXPECT_FALSE(manager_.installed);
}

TEST_F(ServiceModes, InstallErrorsEndTheSequence) {
  struct Case {
    const char* failing;
    bool installed;
    int exit_code;
  };
  // Failures of connect, create, start and query end the install with 1, while those of
  // set_description and stop are passed over without an error line. The query and stop cases need
  // an installed service, since a fresh install makes neither call.
  for (const Case c : {Case{"connect", false, 1}, Case{"create", false, 1}, Case{"start", false, 1},
                       Case{"query", true, 1}, Case{"set_description", false, 0}, Case{"stop", true, 0}}) {
    SCOPED_TRACE(c.failing);
    MemoryServiceManager manager;
    manager.installed = c.installed;
    manager.failures.emplace(c.failing, AppError::msg(fmt::format("{} refused", c.failing)));
    std::vector<std::string> errors;
    ServiceSetup setup = setup_;
    setup.manager = &manager;
    setup.error_line = [&](const std::string& line) { errors.push_back(line); };
    EXPECT_EQ(install_service(setup), c.exit_code);
    if (c.exit_code == 1) {
      EXPECT_EQ(errors, std::vector<std::string>{fmt::format("[service] {} refused", c.failing)});
    } else {
      EXPECT_TRUE(errors.empty());
    }
  }

  MemoryServiceManager manager;
  manager.installed = true;
  // A state number the sequence does not know ends it with an error instead of being polled like a
  // service that is still stopping.
  manager.state = 9;
  manager.queries_until_stopped = -1;
  setup_.manager = &manager;
  EXPECT_EQ(install_service(setup_), 1);
  EXPECT_EQ(errors_, std::vector<std::string>{"[service] unknown service state 9"});
}

TEST_F(ServiceModes, InstallRefusesAnUnknownOrUnsafeProgramFolder) {
  // An empty path stands for a program folder that could not be determined, and it must be refused
  // before any file is copied.
  setup_.program_folder.clear();
  EXPECT_EQ(install_service(setup_), 1);
  EXPECT_EQ(errors_, std::vector<std::string>{"[service] ProgramFiles 경로를 모릅니다"});

  // A folder others can write to would let them replace what the service runs as root.
  errors_.clear();
  fs::create_directories(folder_);
  ::chmod(folder_.c_str(), 0777);
  setup_.program_folder = folder_;
  EXPECT_EQ(install_service(setup_), 1);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_NE(errors_[0].find("unsafe program folder"), std::string::npos);
  // The folder is checked before the copy, so nothing has been written into it when the install is
  // refused.
  EXPECT_FALSE(fs::exists(target()));
}

TEST_F(ServiceModes, RemovalDeletesServiceAndFolder) {
  write_file(target(), "program");
  manager_.installed = true;
  manager_.state = service_manager::RUNNING;
  EXPECT_EQ(uninstall_service(setup_), 0);
  EXPECT_FALSE(manager_.installed);
  EXPECT_FALSE(fs::exists(folder_));
  // The stop is confirmed by a query before the service is removed, and the folder is deleted
  // after these calls.
  EXPECT_EQ(manager_.calls, (std::vector<std::string>{"connect", "open", "stop", "query", "remove"}));

  // Not installed: the folder is still removed.
  write_file(target(), "program");
  EXPECT_EQ(uninstall_service(setup_), 0);
  EXPECT_FALSE(fs::exists(folder_));

  // Nothing left at all, or no folder known: nothing to remove.
  EXPECT_EQ(uninstall_service(setup_), 0);
  setup_.program_folder.clear();
  EXPECT_EQ(uninstall_service(setup_), 0);
  EXPECT_TRUE(errors_.empty());
}

TEST_F(ServiceModes, RemovalErrors) {
  // Each of these failures must end the removal early. If remove fails, the service is still
  // registered, and deleting its folder would leave it without a program.
  for (const char* failing : {"connect", "remove", "query"}) {
    SCOPED_TRACE(failing);
    MemoryServiceManager manager;
    manager.installed = true;
    manager.failures.emplace(failing, AppError::msg("denied"));
    std::vector<std::string> errors;
    ServiceSetup setup = setup_;
    setup.manager = &manager;
    setup.error_line = [&](const std::string& line) { errors.push_back(line); };
    write_file(target(), "program");
    EXPECT_EQ(uninstall_service(setup), 1);
    EXPECT_EQ(errors, std::vector<std::string>{"[service] denied"});
    EXPECT_TRUE(fs::exists(target()));  // the sequence ended before the folder
  }
}

TEST(ServiceVersion, IsNewer) {
  struct Case {
    const char* base;
    const char* other;
    bool newer;
  };
  // Parts compare as numbers, so 9.34.10 is newer than 9.34.4, and an extra part counts even when
  // it is 0. Where a text is no plain version ("x", "", "9..4", a trailing blank), it counts as
  // newer unless both texts are equal. An empty text is newer here, while install_service goes on
  // after a bare "OK", so the two rules must be kept apart.
  const Case cases[] = {
      {"9.34.4", "9.35.0", true},  {"9.34.4", "9.34.4", false}, {"9.34.4", "9.34.3", false},
      {"9.34.4", "10", true},      {"9.34.4", "9.34.4.0", true}, {"9.34.4.0", "9.34.4", false},
      {"9.34.4", "9.34.10", true}, {"9.34.4", "x", true},       {"x", "x", false},
      {"9.34.4", "9..4", true},    {"9.34.4", "", true},        {"9.34.4", "9.34.4 ", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(volumes::version_is_newer(c.base, c.other), c.newer) << c.base << " vs " << c.other;
  }
}

TEST(ServiceMode, RunsTheServiceEntry) {
  // Having no entry to call gives the same exit code as an entry that reports false.
  EXPECT_EQ(run_service({}), 1);
  EXPECT_EQ(run_service([] { return false; }), 1);
  EXPECT_EQ(run_service([] { return true; }), 0);
}

}  // namespace
}  // namespace sorvik::cli
