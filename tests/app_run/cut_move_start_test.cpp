// The whole program and a rename cut on a share that stopped answering between two steps of the
// move (sshfs links the new name, then its server goes quiet): the page is told the share does
// not answer, the program closes all the same, and the next start, once the share answers,
// settles what the cut move left without being asked: the share's folder holds the file under
// one name again and the record is gone, so the page's retry is carried out.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "running_app.h"
#include "support/stopping_share.h"
#include "support/testing.h"

namespace sorvik {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using sorvik::testing::RunningApp;
using sorvik::testing::StoppingShare;

bool poll_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

bool empty_or_missing(const fs::path& dir) { return !fs::exists(dir) || fs::is_empty(dir); }

TEST(CutMoveAtStart, ARenameCutWhenTheShareStoppedIsSettledByTheNextStart) {
  sorvik::testing::TempDir root;
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all);
  const std::map<std::string, std::string> env = {
      {"SORVIK_SHELL", "headless"},
      {"XDG_DATA_HOME", (root / "data").string()},
      {"XDG_CONFIG_HOME", (root / "config").string()},
      {"XDG_RUNTIME_DIR", (root / "run").string()},
      {"HOME", root.path().string()},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/sorvik-test-bus"}};
  StoppingShare share(root / "share");
  if (!share.skip_reason().empty()) GTEST_SKIP() << share.skip_reason();
  const fs::path remote = root / "share/remote";
  const fs::path records = root / "data/app.sorvik/pending-moves";
  sorvik::testing::write_file(remote / "one.txt", "1");
  const std::string file = (share.root() / "one.txt").string();
  const json rename = {{"path", file}, {"newName", "uno.txt"}};
  {
    RunningApp app(APP_RUN_DESKTOP, env);
    ASSERT_TRUE(app.serving(std::chrono::seconds(30)));
    ASSERT_EQ(app.ipc("add_folder", {{"path", share.root().string()}}).first, 200);
    ASSERT_TRUE(poll_until(
        [&] {
          const auto hits = app.ipc("search", {{"args", {{"query", "one.txt"}}}}).second;
          return hits.is_array() && !hits.empty() && hits[0].value("path", "") == file;
        },
        std::chrono::seconds(60)));
    ASSERT_TRUE(
        poll_until([&] { return app.ipc("is_indexing", json::object()).second.is_null(); }, std::chrono::seconds(60)));

    share.stop_after(sorvik::testing::sftp_hard_link);
    const auto cut = app.ipc("rename_path", rename);
    EXPECT_EQ(cut.first, 400);
    EXPECT_EQ(cut.second, "네트워크 폴더가 응답하지 않습니다: " + file);
    ASSERT_TRUE(share.stopped());
    ::kill(app.pid(), SIGTERM);
    ASSERT_TRUE(app.ended_within(std::chrono::seconds(20))) << "still running 20 s after SIGTERM";
  }
  // The server comes back, the requests it missed lost: the file has both names, and the record
  // of the move is there.
  share.resume(StoppingShare::Resume::Fail);
  EXPECT_EQ(sorvik::testing::names_in(remote), (std::set<std::string>{"one.txt", "uno.txt"}));
  EXPECT_FALSE(empty_or_missing(records));

  RunningApp again(APP_RUN_DESKTOP, env);
  ASSERT_TRUE(again.serving(std::chrono::seconds(30)));
  EXPECT_TRUE(poll_until(
      [&] {
        return sorvik::testing::names_in(remote) == std::set<std::string>{"one.txt"} && empty_or_missing(records);
      },
      std::chrono::seconds(60)))
      << "the start left " << sorvik::testing::names_in(remote).size() << " names";
  EXPECT_EQ(sorvik::testing::read_file(remote / "one.txt"), "1");
  const auto retried = again.ipc("rename_path", rename);
  EXPECT_EQ(retried.first, 200) << retried.second;
  EXPECT_EQ(sorvik::testing::names_in(remote), (std::set<std::string>{"uno.txt"}));
  const int replied = again.ipc("plugin:process|exit", {{"code", 0}}, 3).first;
  EXPECT_TRUE(replied == 200 || replied == 0) << replied;
  EXPECT_TRUE(again.ended_within(std::chrono::seconds(20)));
}

}  // namespace
}  // namespace sorvik
