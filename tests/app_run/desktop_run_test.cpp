// The whole desktop run in the headless shell: start hidden, a second start that hands over a
// link and shows the window, and the shell's own wish to end (SIGTERM, twice) running the close
// sequence once with exit code 0.
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include <nlohmann/json.hpp>

#include "platform/single_instance/data_lock.h"
#include "platform/single_instance/single_instance.h"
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
  // The link's path is in no index: the refusal is shown (recorded by the headless shell).
  nlohmann::json dialogs;
  for (int i = 0; i < 500 && !(dialogs.is_array() && !dialogs.empty()); ++i) {
    dialogs = window()["dialogs"];
    ::usleep(10000);
  }
  ASSERT_TRUE(dialogs.is_array() && !dialogs.empty()) << window();
  EXPECT_EQ(dialogs[0]["text"], "인덱스에 없는 파일이라 링크로 열 수 없습니다.\n\n/tmp/a");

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


// A double-click's "open_path" through the real bridge and dispatcher: the file of an added
// folder goes to the opener first on PATH and is counted; a path outside is refused.
TEST(DesktopRun, OpenPathThroughTheBridge) {
  TempDir root;
  const auto docs = root / "docs";
  std::filesystem::create_directories(docs);
  sorvik::testing::write_file(docs / "a.txt", "hello");
  const auto bin = root / "bin";
  std::filesystem::create_directories(bin);
  sorvik::testing::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$OPEN_LOG\"\n");
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const auto runtime_dir = root / "run";
  std::filesystem::create_directories(runtime_dir);
  std::filesystem::permissions(runtime_dir, std::filesystem::perms::owner_all);
  const std::map<std::string, std::string> env = {
      {"SORVIK_SHELL", "headless"},
      {"XDG_DATA_HOME", (root / "data").string()},
      {"XDG_CONFIG_HOME", (root / "config").string()},
      {"XDG_RUNTIME_DIR", runtime_dir.string()},
      {"HOME", root.path().string()},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/sorvik-test-bus"},
      {"OPEN_LOG", (root / "open.log").string()},
      {"PATH", bin.string() + ":/usr/bin:/bin"}};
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
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{pid};
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(Sorvik page: http://127\.0\.0\.1:(\d+)/#([0-9a-f]{32}))"))) << line;
  httplib::Client client("127.0.0.1", std::stoi(m[1]));
  client.set_read_timeout(60, 0);
  const httplib::Headers token = {{"X-Sorvik-Token", m[2]}};
  auto ipc = [&](const std::string& name, const nlohmann::json& args) {
    auto res = client.Post("/ipc/" + name, token, args.dump(), "application/json");
    return res ? std::pair(res->status, nlohmann::json::parse(res->body, nullptr, false))
               : std::pair(0, nlohmann::json());
  };
  ASSERT_EQ(ipc("add_folder", {{"path", docs.string()}}).first, 200);
  auto opened = ipc("open_path", {{"path", (docs / "a.txt").string()}});
  EXPECT_EQ(opened.first, 200) << opened.second;
  EXPECT_EQ(sorvik::testing::read_file(root / "open.log"), (docs / "a.txt").string() + "\n");
  auto refused = ipc("open_path", {{"path", "/etc/hostname"}});
  EXPECT_EQ(refused.first, 400);
  EXPECT_EQ(refused.second, "인덱스에 없는 경로라 열 수 없습니다: /etc/hostname");
}

// The first instance holds the data folder and its socket accepts but never answers: the second
// start cannot hand over, and ends with a clear message instead of running beside it (no
// database opened, no page served).
TEST(DesktopRun, AStartThatCannotHandOverEndsInsteadOfRunningBeside) {
  TempDir root;
  const auto runtime_dir = root / "run";
  std::filesystem::create_directories(runtime_dir);
  std::filesystem::permissions(runtime_dir, std::filesystem::perms::owner_all);
  const auto data_dir = root / "data" / "app.sorvik";
  std::filesystem::create_directories(data_dir);
  auto held = single_instance::lock_data_folder(data_dir);
  ASSERT_TRUE(held) << held.error().text();

  const auto socket_file = runtime_dir / "sorvik-instance.sock";
  const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_file.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(silent, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 4), 0);

  const auto result = sorvik::testing::run_process(APP_RUN_DESKTOP, {},
                                                   {{"SORVIK_SHELL", "headless"},
                                                    {"XDG_DATA_HOME", (root / "data").string()},
                                                    {"XDG_CONFIG_HOME", (root / "config").string()},
                                                    {"XDG_RUNTIME_DIR", runtime_dir.string()},
                                                    {"HOME", root.path().string()}});
  ::close(silent);
  EXPECT_EQ(result.exit_code, 101) << result.err;  // a refused start, like every other
  // The message (in the language of the locale) names the folder that is in use and the
  // process holding it, with how to end that process.
  EXPECT_NE(result.err.find(data_dir.string()), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("kill " + std::to_string(::getpid())), std::string::npos) << result.err;
  EXPECT_EQ(result.out.find("Sorvik page:"), std::string::npos) << result.out;
  EXPECT_FALSE(std::filesystem::exists(data_dir / "sorvik.db"));
}

// The instance in place is closing: it turns the start away and lets go of its socket and its
// data folder a moment later. The start waits for that instead of handing over or ending, then
// runs in its place.
TEST(DesktopRun, AStartWaitsForAClosingInstanceThenRuns) {
  TempDir root;
  const auto runtime_dir = root / "run";
  std::filesystem::create_directories(runtime_dir);
  std::filesystem::permissions(runtime_dir, std::filesystem::perms::owner_all);
  const auto data_dir = root / "data" / "app.sorvik";
  std::filesystem::create_directories(data_dir);
  std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all);
  auto held = single_instance::lock_data_folder(data_dir);
  ASSERT_TRUE(held) << held.error().text();
  auto closing = single_instance::acquire(runtime_dir / "sorvik-instance.sock", {{"sorvik"}, "/"});
  ASSERT_TRUE(closing) << closing.error().text();
  auto& listener = std::get<std::unique_ptr<single_instance::Listener>>(*closing);
  listener->start([](single_instance::Message) {});
  listener->mark_closing();

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::setenv("SORVIK_SHELL", "headless", 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
    ::setenv("HOME", root.path().c_str(), 1);
    ::execl(APP_RUN_DESKTOP, APP_RUN_DESKTOP, "--hidden", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{pid};
  // Turned away, it waits: no page yet while the instance in place lives.
  pollfd p{out[0], POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 1000), 0);
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);

  listener->withdraw();
  held->release();
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  EXPECT_TRUE(line.starts_with("Sorvik page: ")) << line;
  EXPECT_TRUE(std::filesystem::exists(runtime_dir / "sorvik-instance.sock"));
}

}  // namespace
}  // namespace sorvik
