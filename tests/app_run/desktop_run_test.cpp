// The whole desktop run in the headless shell: start hidden, a second start that hands over a
// link and shows the window, and the shell's own wish to end (SIGTERM, twice) running the close
// sequence once with exit code 0.
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "support/testing.h"

namespace sorvik {
namespace {

using sorvik::testing::TempDir;

TEST(DesktopRun, HiddenStartSecondStartAndCloseOnce) {
  TempDir root;
  const auto runtime_dir = root / "run";
  std::filesystem::create_directories(runtime_dir);
  std::filesystem::permissions(runtime_dir, std::filesystem::perms::owner_all);
  const std::map<std::string, std::string> env = {{"SORVIK_SHELL", "headless"},
                                                  {"XDG_DATA_HOME", (root / "data").string()},
                                                  {"XDG_CONFIG_HOME", (root / "config").string()},
                                                  {"XDG_RUNTIME_DIR", runtime_dir.string()},
                                                  {"HOME", root.path().string()}};
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    ::execl(APP_RUN_DESKTOP, APP_RUN_DESKTOP, "--hidden", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // Ends the application if a check below stops the test early.
  struct Reaper {
    pid_t pid;
    bool done = false;
    ~Reaper() {
      if (done) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{pid};
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(Sorvik page: http://127\.0\.0\.1:(\d+)/#([0-9a-f]{32}))"))) << line;
  const int port = std::stoi(m[1]);
  const std::string token = m[2];
  httplib::Client client("127.0.0.1", port);
  auto window = [&] {
    auto res = client.Get("/window?token=" + token);
    return res ? nlohmann::json::parse(res->body, nullptr, false) : nlohmann::json();
  };
  EXPECT_EQ(window()["visible"], false);

  auto second = sorvik::testing::run_process(APP_RUN_DESKTOP, {"sorvik://open?path=%2Ftmp%2Fa"}, env);
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.out, "");  // it never became a second application
  nlohmann::json shown = nlohmann::json::object();
  for (int i = 0; i < 500 && !(shown.is_object() && shown.value("visible", false)); ++i) {
    shown = window();
    ::usleep(10000);
  }
  EXPECT_EQ(shown["visible"], true);

  ::kill(pid, SIGTERM);
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  reaper.done = true;
  ::close(out[0]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string log = sorvik::testing::read_file(root / "data/app.sorvik/crash.log");
  const std::regex hide(R"(\] perf close_hide_ms=\d+\n)");
  EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), hide), std::sregex_iterator()), 1) << log;
  EXPECT_NE(log.find("] perf close_cleanup_ms="), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(runtime_dir / "sorvik-instance.sock"));
}

}  // namespace
}  // namespace sorvik
