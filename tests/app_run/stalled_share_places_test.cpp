// Places of a user's that a share that stops answering now holds, through the whole program and
// the page's commands: a restore whose original place is now a stalled share's folder answers
// that the share does not answer (the item stays in the trash, and the same restore brings it
// back once the share is gone); a link in a watched folder into a stalled share holds no thread
// of the watcher, so the folder's next file is found; the folder picker asked to start on a
// stalled share starts in the home folder; a registered drive unmounted and a stalled share
// mounted in its place is not taken for the drive (the drive's follower never asks it). Each
// time no thread of the program waits on the share, and SIGTERM ends it.
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "running_app.h"
#include "support/loop_ntfs_drive.h"
#include "support/stalled_mount.h"
#include "support/testing.h"

namespace sorvik {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using sorvik::testing::RunningApp;
using sorvik::testing::StalledMount;
using sorvik::testing::TempDir;
using sorvik::testing::write_file;
using namespace std::chrono_literals;

// The waits of a loaded machine: only a hang runs past them.
constexpr auto kLong = 120s;

bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The data folder, runtime folder and home of one user; a local folder to register.
struct Machine {
  TempDir root;
  fs::path local = root / "local";
  std::map<std::string, std::string> env;

  Machine() {
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    fs::create_directories(root / "remote");
    write_file(root / "remote/a.txt", "a");
    fs::create_directories(local / "sub");
    env = {{"SORVIK_SHELL", "headless"},
           {"XDG_DATA_HOME", (root / "data").string()},
           {"XDG_CONFIG_HOME", (root / "config").string()},
           {"XDG_RUNTIME_DIR", (root / "run").string()},
           {"HOME", root.path().string()},
           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/sorvik-test-bus"}};
  }
};

bool finds(const RunningApp& app, const std::string& query, const fs::path& path) {
  const json hits = app.search(query);
  if (!hits.is_array()) return false;
  for (const auto& h : hits) {
    if (h.value("path", "") == path.string()) return true;
  }
  return false;
}

// Registers the folder and waits until its job has ended with `file` found.
void add_and_index(const RunningApp& app, const fs::path& folder, const fs::path& file) {
  ASSERT_EQ(app.ipc("add_folder", {{"path", folder.string()}}).first, 200);
  ASSERT_TRUE(poll_until([&] { return finds(app, file.filename().string(), file); }, kLong));
  ASSERT_TRUE(poll_until([&] { return app.ipc("is_indexing", json::object()).second.is_null(); }, kLong));
}

// No thread waits on the share, and SIGTERM ends the whole process with code 0.
void expect_free_and_ends(RunningApp& app) {
  EXPECT_FALSE(app.waits_on_fuse());
  ::kill(app.pid(), SIGTERM);
  const auto status = app.ended_within(60s);
  ASSERT_TRUE(status) << "still running a minute after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST(StalledSharePlaces, ARestoreOntoAStalledShareSaysSoAndKeepsTheItemForALaterRestore) {
  Machine m;
  const fs::path file = m.local / "sub/x.txt";
  write_file(file, "x");
  RunningApp app(APP_RUN_DESKTOP, m.env);
  ASSERT_TRUE(app.serving(60s));
  add_and_index(app, m.local, file);
  const auto trashed = app.ipc("trash_paths", {{"paths", {file.string()}}});
  ASSERT_EQ(trashed.first, 200) << trashed.second;
  ASSERT_EQ(trashed.second["moved"], json::array({file.string()})) << trashed.second;
  const json ids = trashed.second["restore"];
  ASSERT_EQ(ids.size(), 1u);
  const fs::path in_trash = m.root / "data/Trash/files/x.txt";
  ASSERT_TRUE(fs::exists(in_trash));
  {
    // The folder the file came from now holds a share, which stops answering.
    StalledMount share(m.root / "remote", m.local / "sub", m.root / "sshfs.log");
    if (!share.skip_reason().empty()) GTEST_SKIP() << share.skip_reason();
    share.stall();
    const auto refused = app.ipc("restore_from_trash", {{"ids", ids}});
    ASSERT_EQ(refused.first, 200) << refused.second;
    EXPECT_EQ(refused.second["restored"], json::array());
    EXPECT_EQ(refused.second["failed"],
              json::array({json::array({file.string(), "네트워크 폴더가 응답하지 않습니다: " + file.string()})}));
    EXPECT_TRUE(fs::exists(in_trash));
    // The page's other commands answer meanwhile.
    EXPECT_EQ(app.ipc("list_folders", json::object()).first, 200);
  }
  // The share is gone: the same record brings the file back to its place.
  const auto restored = app.ipc("restore_from_trash", {{"ids", ids}});
  ASSERT_EQ(restored.first, 200) << restored.second;
  EXPECT_EQ(restored.second["restored"], ids) << restored.second;
  EXPECT_EQ(sorvik::testing::read_file(file), "x");
  EXPECT_FALSE(fs::exists(in_trash));
  expect_free_and_ends(app);
}

TEST(StalledSharePlaces, ALinkIntoAStalledShareInAWatchedFolderHoldsNoWatcher) {
  Machine m;
  write_file(m.local / "first.txt", "first");
  const fs::path mnt = m.root / "mnt";
  fs::create_directories(mnt);
  StalledMount share(m.root / "remote", mnt, m.root / "sshfs.log");
  if (!share.skip_reason().empty()) GTEST_SKIP() << share.skip_reason();
  RunningApp app(APP_RUN_DESKTOP, m.env);
  ASSERT_TRUE(app.serving(60s));
  add_and_index(app, m.local, m.local / "first.txt");
  share.stall();
  // Links to the share's folder and to a file in it appear in the watched folder; then a file.
  fs::create_directory_symlink(mnt, m.local / "to-share");
  fs::create_symlink(mnt / "a.txt", m.local / "to-file.txt");
  write_file(m.local / "after.txt", "after");
  EXPECT_TRUE(poll_until([&] { return finds(app, "after.txt", m.local / "after.txt"); }, kLong));
  expect_free_and_ends(app);
}

TEST(StalledSharePlaces, TheFolderPickerAskedToStartOnAStalledShareStartsAtHome) {
  Machine m;
  const fs::path mnt = m.root / "mnt";
  fs::create_directories(mnt);
  StalledMount share(m.root / "remote", mnt, m.root / "sshfs.log");
  if (!share.skip_reason().empty()) GTEST_SKIP() << share.skip_reason();
  RunningApp app(APP_RUN_DESKTOP, m.env);
  ASSERT_TRUE(app.serving(60s));
  share.stall();
  const auto picked =
      app.ipc("plugin:dialog|open", {{"options", {{"directory", true}, {"title", "t"}, {"defaultPath", mnt.string()}}}});
  EXPECT_EQ(picked.first, 200) << picked.second;
  // The headless shell records the picker it was asked to show.
  httplib::Client client("127.0.0.1", app.port());
  const auto window = client.Get("/window?token=" + app.token());
  ASSERT_TRUE(window);
  const json dialogs = json::parse(window->body, nullptr, false)["dialogs"];
  ASSERT_TRUE(dialogs.is_array() && !dialogs.empty()) << window->body;
  EXPECT_EQ(dialogs.back()["kind"], "folder");
  EXPECT_EQ(dialogs.back()["folder"], m.root.path().string());
  expect_free_and_ends(app);
}

TEST(StalledSharePlaces, AStalledShareMountedWhereADriveWasIsNotTakenForTheDrive) {
  Machine m;
  const fs::path root = m.root / "drive";
  sorvik::testing::LoopNtfsDrive drive(m.root / "ntfs.img", root);
  if (!drive.mounted()) GTEST_SKIP() << drive.reason();
  write_file(root / "d.txt", "d");
  RunningApp app(APP_RUN_DESKTOP, m.env);
  ASSERT_TRUE(app.serving(60s));
  add_and_index(app, root.string() + "/", root / "d.txt");
  // The volume goes; a share is mounted on its folder and stops answering.
  ASSERT_EQ(::umount2(root.c_str(), MNT_DETACH), 0);
  StalledMount share(m.root / "remote", root, m.root / "sshfs.log");
  if (!share.skip_reason().empty()) GTEST_SKIP() << share.skip_reason();
  share.stall();
  // Details the kernel kept of the share's root expire; then the mount table changes again, and
  // the drive's follower looks at its folder once more.
  std::this_thread::sleep_for(2s);
  const fs::path blip = m.root / "blip";
  fs::create_directories(blip);
  ASSERT_EQ(::mount("tmpfs", blip.c_str(), "tmpfs", 0, nullptr), 0);
  ASSERT_EQ(::umount2(blip.c_str(), MNT_DETACH), 0);
  // The page's commands answer meanwhile, and the drive counts as away: its file is not found.
  EXPECT_TRUE(poll_until([&] { return app.search("d.txt").is_array() && !finds(app, "d.txt", root / "d.txt"); },
                         kLong));
  expect_free_and_ends(app);
}

}  // namespace
}  // namespace sorvik
