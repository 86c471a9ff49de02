// The whole program beside a share that stops answering, where no file command names the share:
// the share dialog's list and the reset with the desktop's share mount stalled (an sshfs mount of
// the desktop's FUSE type where the desktop mounts its shares), and a start that finds a copy into
// a stalled share cut short. Each answers the page's other commands meanwhile, ends within its
// bound on SIGTERM, and the next start serves.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "files/place_file.h"
#include "running_app.h"
#include "support/stalled_mount.h"
#include "support/testing.h"

namespace sorvik {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using sorvik::testing::free_port;
using sorvik::testing::RunningApp;
using sorvik::testing::StalledMount;
using sorvik::testing::TempDir;
using namespace std::chrono_literals;

// One bound of a check at most; only a hang takes this long on a loaded machine.
constexpr auto kPrompt = 20s;
constexpr auto kLong = 120s;

bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The data folder, runtime folder and home of one user, the page on a fixed port.
struct Machine {
  TempDir root;
  std::map<std::string, std::string> env;

  Machine() {
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    env = {{"SORVIK_SHELL", "headless"},
           {"SORVIK_PORT", std::to_string(free_port())},
           {"XDG_DATA_HOME", (root / "data").string()},
           {"XDG_CONFIG_HOME", (root / "config").string()},
           {"XDG_RUNTIME_DIR", (root / "run").string()},
           {"HOME", root.path().string()},
           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/sorvik-test-bus"}};
  }
};

// A command as the page sends it, answered within kPrompt: its status and reply.
std::pair<int, json> prompt_ipc(const RunningApp& app, const std::string& name, const json& args) {
  const auto start = Clock::now();
  auto reply = app.ipc(name, args, 60);
  EXPECT_LT(Clock::now() - start, kPrompt) << name;
  return reply;
}

// The page's other commands answer: the folder list, a search, a folder added.
void expect_other_commands_answer(const RunningApp& app, const fs::path& folder) {
  EXPECT_EQ(prompt_ipc(app, "list_folders", json::object()).first, 200);
  EXPECT_EQ(prompt_ipc(app, "search", {{"args", {{"query", "x"}}}}).first, 200);
  fs::create_directories(folder);
  const auto added = prompt_ipc(app, "add_folder", {{"path", folder.string()}});
  EXPECT_EQ(added.first, 200) << added.second;
}

// SIGTERM ends the program within the close's bound, with code 0.
void expect_ends_on_sigterm(RunningApp& app) {
  ::kill(app.pid(), SIGTERM);
  const auto status = app.ended_within(kPrompt);
  ASSERT_TRUE(status) << "still running 20 s after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// The desktop's share mount, stalled: the list keeps the shares it showed while it answered (they
// are still mounted) and answers at once; the reset and every other command answer meanwhile.
TEST(StalledShareStart, TheShareListAndTheResetAnswerBesideAStalledDesktopShareMount) {
  Machine m;
  const fs::path gvfs = m.root / "run/gvfs";
  const std::string share_folder = "smb-share:server=host,share=docs";
  fs::create_directories(m.root / "remote" / share_folder);
  fs::create_directories(m.root / "remote/sftp:host=elsewhere");
  fs::create_directories(gvfs);
  StalledMount desktop(m.root / "remote", gvfs, m.root / "gvfs.log",
                       {.subtype = "gvfsd-fuse", .cache_details = false, .more = {}});
  if (!desktop.skip_reason().empty()) GTEST_SKIP() << desktop.skip_reason();
  const json docs = {{"path", (gvfs / share_folder).string()}, {"name", "docs"}, {"address", "//host/docs"}};
  {
    RunningApp app(APP_RUN_DESKTOP, m.env);
    ASSERT_TRUE(app.serving(60s));
    EXPECT_EQ(prompt_ipc(app, "list_network_mounts", json::object()), std::pair(200, json::array({docs})));

    desktop.stall();
    // Asked as the share dialog asks, every second here: each answer is prompt and keeps the
    // share, also once the cached list is too old and the mount itself is asked (a helper of the
    // program then waits on it, never a thread of the program's own).
    ASSERT_TRUE(poll_until(
        [&] {
          EXPECT_EQ(prompt_ipc(app, "list_network_mounts", json::object()), std::pair(200, json::array({docs})));
          if (app.children_waiting_on_fuse() > 0) return true;
          std::this_thread::sleep_for(1s);
          return false;
        },
        kLong))
        << "the mount was never asked";
    EXPECT_EQ(prompt_ipc(app, "list_network_mounts", json::object()), std::pair(200, json::array({docs})));
    EXPECT_EQ(prompt_ipc(app, "reset_all_connections", json::object()), std::pair(200, json()));
    expect_other_commands_answer(app, m.root / "local");
    EXPECT_FALSE(app.waits_on_fuse());
    expect_ends_on_sigterm(app);
  }
  // The next start serves; it never heard the mount answer, so its list leaves the share out.
  RunningApp next(APP_RUN_DESKTOP, m.env);
  ASSERT_TRUE(next.serving(60s)) << "the next start does not serve";
  EXPECT_EQ(prompt_ipc(next, "list_network_mounts", json::object()), std::pair(200, json::array()));
  EXPECT_EQ(prompt_ipc(next, "reset_all_connections", json::object()), std::pair(200, json()));
  expect_other_commands_answer(next, m.root / "local2");
  expect_ends_on_sigterm(next);
}

// The hidden temporary files of our copies in a folder (none when it cannot be read).
std::vector<fs::path> part_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
    if (files::is_part_name(e.path().filename().string())) out.push_back(e.path());
  }
  return out;
}

// A copy into a share cut short by a close leaves its temporary file there and its record. A
// start while the share does not answer serves at once and keeps the record; once the share
// answers, a later start removes the file.
TEST(StalledShareStart, AStartWithACopyCutShortInAStalledShareServesAndALaterOneRemovesTheLeftover) {
  Machine m;
  const fs::path src = m.root / "src";
  const fs::path mnt = m.root / "mnt";
  for (const auto& d : {src, mnt, m.root / "remote"}) fs::create_directories(d);
  sorvik::testing::write_file(src / "big.bin", "");
  fs::resize_file(src / "big.bin", 1ull << 30);  // sparse: costs no disk
  StalledMount share(m.root / "remote", mnt, m.root / "sshfs.log");
  if (!share.skip_reason().empty()) GTEST_SKIP() << share.skip_reason();
  const fs::path records = m.root / "data/app.sorvik/pending-copies";
  {
    RunningApp app(APP_RUN_DESKTOP, m.env);
    ASSERT_TRUE(app.serving(60s));
    ASSERT_EQ(app.ipc("add_folder", {{"path", src.string()}}).first, 200);
    const json copy = {
        {"paths", {(src / "big.bin").string()}},
        {"options",
         {{"destination", mnt.string()}, {"mode", "folder"}, {"structure", "flat"}, {"subfolder_or_zipname", "c"}}}};
    std::thread copying([&] { (void)app.ipc("copy_with_options", copy, 120); });
    const bool moving = poll_until([&] { return share.server_has_open(".sorvik-part-"); }, kLong);
    share.stall();
    expect_ends_on_sigterm(app);
    copying.join();
    ASSERT_TRUE(moving) << "the copy never began moving its data";
  }
  ASSERT_EQ(part_files(m.root / "remote").size(), 1u);
  ASSERT_FALSE(fs::is_empty(records));

  {
    RunningApp stalled(APP_RUN_DESKTOP, m.env);
    ASSERT_TRUE(stalled.serving(60s)) << "the start does not serve";
    expect_other_commands_answer(stalled, m.root / "local");
    EXPECT_FALSE(stalled.waits_on_fuse());
    expect_ends_on_sigterm(stalled);
  }
  EXPECT_EQ(part_files(m.root / "remote").size(), 1u);
  EXPECT_FALSE(fs::is_empty(records)) << "the record went while its file could not be removed";

  share.resume();
  RunningApp later(APP_RUN_DESKTOP, m.env);
  ASSERT_TRUE(later.serving(60s));
  EXPECT_TRUE(poll_until([&] { return part_files(m.root / "remote").empty() && fs::is_empty(records); }, kLong));
  expect_ends_on_sigterm(later);
}

}  // namespace
}  // namespace sorvik
