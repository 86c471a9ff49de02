// The whole program beside a share that stops answering: a real sshfs mount whose sftp server
// is stopped. The page's drive list, a preview and the file commands on the share still answer,
// the program ends promptly on SIGTERM and on the page's exit, and a thread stuck in the share
// keeps neither the instance socket nor the data folder from the next start.
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "running_app.h"
#include "support/stalled_mount.h"
#include "support/testing.h"

namespace sorvik {
namespace {

namespace fs = std::filesystem;
using sorvik::testing::TempDir;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using sorvik::testing::RunningApp;

long ms_since(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The data folder, runtime folder and home of one user, a share mounted at mnt/ (from remote/).
struct Machine {
  TempDir root;
  fs::path mnt = root / "mnt";
  std::map<std::string, std::string> env;

  Machine() {
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    fs::create_directories(root / "remote/sub");
    fs::create_directories(mnt);
    sorvik::testing::write_file(root / "remote/a.txt", "hello");
    env = {{"SORVIK_SHELL", "headless"},
           {"XDG_DATA_HOME", (root / "data").string()},
           {"XDG_CONFIG_HOME", (root / "config").string()},
           {"XDG_RUNTIME_DIR", (root / "run").string()},
           {"HOME", root.path().string()},
           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/sorvik-test-bus"}};
  }
  fs::path socket() const { return root / "run/sorvik-instance.sock"; }
};

// One run of the program; killed and reaped at the end of the test whatever happened.
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(StalledShare, DriveListAndPreviewAnswerAndTheProgramEndsAndStartsAgain) {
  Machine m;
  sorvik::testing::StalledMount share(m.root / "remote", m.mnt, m.root / "sshfs.log");
  if (!share.skip_reason().empty()) GTEST_SKIP() << share.skip_reason();
  {
    RunningApp app(APP_RUN_DESKTOP, m.env);
    ASSERT_TRUE(app.serving(std::chrono::seconds(30)));
    share.stall();

    auto start = Clock::now();
    auto drives = app.ipc("extra_drives", json::object());
    EXPECT_LT(ms_since(start), 1000);
    ASSERT_EQ(drives.first, 200) << drives.second;
    const json row = {{"path", m.mnt.string() + "/"}, {"kind", "network"}, {"label", ""}, {"home", false}, {"size", 0}};
    EXPECT_NE(std::find(drives.second.begin(), drives.second.end(), row), drives.second.end()) << drives.second;

    start = Clock::now();
    auto preview = app.ipc("preview_file", {{"path", (m.mnt / "a.txt").string()}});
    EXPECT_LT(ms_since(start), 20000);
    ASSERT_EQ(preview.first, 200) << preview.second;
    EXPECT_EQ(preview.second["content"],
              "[미리보기를 만들지 못했습니다 (시간 초과·손상된 파일) — 기본 앱으로 열어 주세요]");
    EXPECT_EQ(preview.second["ext"], "txt");

    ::kill(app.pid(), SIGTERM);
    const auto status = app.ended_within(std::chrono::seconds(3));
    ASSERT_TRUE(status) << "still running 3 s after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  }
  // The next start runs; the page's exit ends it as promptly, the share still stalled.
  RunningApp again(APP_RUN_DESKTOP, m.env);
  ASSERT_TRUE(again.serving(std::chrono::seconds(30)));
  // The process may end before its reply reaches the page.
  const int replied = again.ipc("plugin:process|exit", {{"code", 0}}, 3).first;
  EXPECT_TRUE(replied == 200 || replied == 0) << replied;
  const auto status = again.ended_within(std::chrono::seconds(3));
  ASSERT_TRUE(status) << "still running 3 s after the page's exit";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST(StalledShare, FileCommandsOnTheStalledShareAnswerWithoutWaitingForIt) {
  Machine m;
  sorvik::testing::StalledMount share(m.root / "remote", m.mnt, m.root / "sshfs.log");
  if (!share.skip_reason().empty()) GTEST_SKIP() << share.skip_reason();
  RunningApp app(APP_RUN_DESKTOP, m.env);
  ASSERT_TRUE(app.serving(std::chrono::seconds(30)));
  const auto added = app.ipc("add_folder", {{"path", m.mnt.string()}});
  ASSERT_EQ(added.first, 200) << added.second;
  const std::string file = (m.mnt / "a.txt").string();
  // The share's file is in the index (renaming is offered for indexed paths only).
  ASSERT_TRUE(poll_until(
      [&] {
        const auto hits = app.ipc("search", {{"args", {{"query", "a.txt"}}}}).second;
        return hits.is_array() && !hits.empty() && hits[0].value("path", "") == file;
      },
      std::chrono::seconds(30)));
  share.stall();

  const json no_answer = "네트워크 폴더가 응답하지 않습니다: " + file;
  struct Case {
    std::string command;
    json args;
    int status;
    json reply;
  };
  const Case cases[] = {
      // What the share cannot tell proves nothing: the entry stays.
      {"prune_if_inaccessible", {{"path", file}}, 200, {{"kind", "Kept"}}},
      {"open_path", {{"path", file}}, 400, no_answer},
      {"reveal_path", {{"path", file}}, 400, no_answer},
      {"rename_path", {{"path", file}, {"newName", "b.txt"}}, 400, no_answer},
      {"thumbnail", {{"path", file}, {"max", 64}}, 400, no_answer},
      // A folder of the share to register: refused, not held.
      {"add_folder", {{"path", (m.mnt / "sub").string()}}, 400,
       "네트워크 폴더가 응답하지 않습니다: " + (m.mnt / "sub").string()},
  };
  for (const auto& c : cases) {
    const auto start = Clock::now();
    const auto reply = app.ipc(c.command, c.args, 30);
    EXPECT_LT(ms_since(start), 4000) << c.command;
    EXPECT_EQ(reply.first, c.status) << c.command;
    EXPECT_EQ(reply.second, c.reply) << c.command;
  }
  share.resume();
  EXPECT_TRUE(fs::exists(m.root / "remote/a.txt"));
  EXPECT_FALSE(fs::exists(m.root / "remote/b.txt"));
}

TEST(StalledShare, AThreadStuckInTheShareDoesNotKeepTheNextStartOut) {
  Machine m;
  sorvik::testing::StalledMount share(m.root / "remote", m.mnt, m.root / "sshfs.log");
  if (!share.skip_reason().empty()) GTEST_SKIP() << share.skip_reason();
  auto env = m.env;
  env["SORVIK_TEST_STAT_LOOP"] = (m.mnt / "sub").string();
  RunningApp stuck(APP_RUN_STUCK, env);
  ASSERT_TRUE(stuck.serving(std::chrono::seconds(30)));
  share.stall();
  ASSERT_TRUE(poll_until([&] { return stuck.waits_on_fuse(); }, std::chrono::seconds(5)));

  ::kill(stuck.pid(), SIGTERM);
  // The process cannot be reaped while its thread waits in the share, but within 3 s its main
  // thread has ended and it has let go of the socket and the data folder.
  EXPECT_TRUE(poll_until([&] { return stuck.state() == 'Z'; }, std::chrono::seconds(3))) << stuck.state();
  EXPECT_FALSE(fs::exists(m.socket()));
  {
    RunningApp next(APP_RUN_DESKTOP, m.env);
    ASSERT_TRUE(next.serving(std::chrono::seconds(30)));
    ::kill(next.pid(), SIGTERM);
    EXPECT_TRUE(next.ended_within(std::chrono::seconds(3)));
  }
  // Once the share answers, the stuck thread returns into its end.
  share.resume();
  EXPECT_TRUE(stuck.ended_within(std::chrono::seconds(10)));
}

// A restart (as after an update) waits, to replace the program, for every thread to end, a
// thread stuck in the share too; the old image lets go of the socket and the data folder first,
// so a start meanwhile is served.
TEST(StalledShare, ARestartHeldByAThreadInTheShareKeepsNoStartOut) {
  Machine m;
  sorvik::testing::StalledMount share(m.root / "remote", m.mnt, m.root / "sshfs.log");
  if (!share.skip_reason().empty()) GTEST_SKIP() << share.skip_reason();
  auto env = m.env;
  env["SORVIK_TEST_STAT_LOOP"] = (m.mnt / "sub").string();
  RunningApp stuck(APP_RUN_STUCK, env);
  ASSERT_TRUE(stuck.serving(std::chrono::seconds(30)));
  share.stall();
  ASSERT_TRUE(poll_until([&] { return stuck.waits_on_fuse(); }, std::chrono::seconds(5)));

  (void)stuck.ipc("plugin:process|restart", json::object(), 3);
  // No bound of the user's is at stake here (the restart is not a close): a busy machine may
  // take its time to end the loop.
  EXPECT_TRUE(poll_until([&] { return !fs::exists(m.socket()); }, std::chrono::seconds(15)));
  {
    RunningApp next(APP_RUN_DESKTOP, m.env);
    ASSERT_TRUE(next.serving(std::chrono::seconds(30)));
    ::kill(next.pid(), SIGTERM);
    EXPECT_TRUE(next.ended_within(std::chrono::seconds(3)));
  }
  share.resume();
}

}  // namespace
}  // namespace sorvik
