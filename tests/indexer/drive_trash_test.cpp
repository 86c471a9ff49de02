// The desktop trash stays out of what is found, on the roads the user takes: a Windows drive (an
// NTFS volume on a loop device through ntfs-3g, read from its master file table), an ext4 drive
// that holds the home trash, and a plain folder that holds it. Each is added with the page's
// "add_folder"; a file is moved to the trash with the page's "trash_paths"; the page's "search"
// finds neither it in the trash folder nor its ".trashinfo", nor what the trash held before:
// after the scan, after the watcher saw the trash fill, and after a restart (the saved store and
// the comparison with a new scan). A folder merely named "Trash" elsewhere is still found.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "app/startup_tasks.h"
#include "command_fixture.h"
#include "core/missing_folders.h"
#include "indexer/names_collector.h"
#include "names/db_link.h"
#include "names/registry.h"
#include "names/store_file.h"
#include "platform/spawn/spawn.h"
#include "support/loop_ntfs_drive.h"

namespace sorvik::indexer::test {
namespace {

namespace fs = std::filesystem;

// Polls `done` every 50 ms for up to 120 s, the margin of a loaded machine; its last answer.
bool in_time(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A trashed item as a file manager leaves it: the item in files/, its record in info/.
void write_trashed(const fs::path& trash, const std::string& name) {
  write_file(trash / "files" / name, "old");
  write_file(trash / "info" / (name + ".trashinfo"),
             "[Trash Info]\nPath=/x/" + name + "\nDeletionDate=2024-01-01T00:00:00\n");
}

class TrashLeftOut : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a volume needs root";
    ensure_names_dir();
    names::install_db_link();  // as setup does: the database reaches the loaded stores
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_data_home_ = old;
    set_data_home(dir_ / "data");
  }
  void TearDown() override {
    if (folder_id_ >= 0) {
      (void)state_->db->writer()->exec("DELETE FROM folders");
      wake_names_collectors();  // a drive's update thread ends with its folder
    }
    stop_watchers();
    drive_.reset();
    if (ext4_mounted_) ::umount2(root_text().c_str(), MNT_DETACH);
    CommandTest::TearDown();
    if (old_data_home_) ::setenv("XDG_DATA_HOME", old_data_home_->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
  }

  void set_data_home(const fs::path& p) { ::setenv("XDG_DATA_HOME", p.c_str(), 1); }

  bool mount_ext4() {
    const std::string image = (dir_.path() / "ext4.img").string();
    { std::ofstream f(image); }
    fs::resize_file(image, 64 << 20);
    auto made = spawn::run_program("mkfs.ext4", {"-q", "-F", image}, {std::chrono::seconds(60)});
    if (!made || made->exit_code != 0) return false;
    auto mounted = spawn::run_program("mount", {"-o", "loop", image, root_text()}, {std::chrono::seconds(60)});
    ext4_mounted_ = mounted && mounted->exit_code == 0;
    return ext4_mounted_;
  }

  // Adds a folder or a drive as the page does and waits for its first job.
  void add(const std::string& path) {
    const Reply added = call("add_folder", {{"path", path}});
    ASSERT_TRUE(added.ok) << added.value.dump();
    folder_id_ = added.value["folder_id"];
    runtime_->drain();
  }
  std::vector<std::string> found(const std::string& query) { return found_paths(query); }

  // Moves one file to the trash as the page does, then waits until the watcher has brought in
  // a file written after it: by then it has seen the trash fill too.
  void trash(const std::string& path, const fs::path& lands_at, const fs::path& marker) {
    const Reply moved = call("trash_paths", {{"paths", {path}}});
    ASSERT_TRUE(moved.ok) << moved.value.dump();
    ASSERT_EQ(moved.value["moved"], nlohmann::ordered_json({path}));
    ASSERT_TRUE(fs::exists(lands_at)) << lands_at;
    write_file(marker, "m");
    ASSERT_TRUE(in_time([&] { return !found(marker.filename().string()).empty(); }));
  }

  void stop_watchers() {
    std::unordered_map<std::int64_t, std::shared_ptr<watcher::WatcherEntry>> stopped;
    std::lock_guard lock(state_->watchers->mu);
    stopped.swap(state_->watchers->entries);
  }
  // Closes the program (stores saved, watchers stopped, nothing loaded) and starts it again
  // over the same data folder.
  void restart() {
    names::save_dirty_name_indexes();
    stop_watchers();
    CLOSING.store(true);
    runtime_->drain();
    CLOSING.store(false);
    names::clear_name_indexes();
    forget_missing_folders();
    state_->db.reset();
    auto reopened = db::Db::open(dir_ / "sorvik.db");
    ASSERT_TRUE(reopened);
    state_->db = *reopened;
    folder_setup(ctx_, state_->db, state_->watchers, NamesLoadingTicket::raise());
    runtime_->drain();
  }

  // Nothing of any trash is found; `kept` is.
  void expect_trash_left_out(const std::vector<std::string>& kept) {
    for (const char* query : {"old", "gone", "trashinfo"}) EXPECT_EQ(found(query), std::vector<std::string>{}) << query;
    for (const auto& path : kept) {
      EXPECT_EQ(found(fs::path(path).filename().string()), std::vector<std::string>{path});
    }
  }

  std::unique_ptr<sorvik::testing::LoopNtfsDrive> drive_;
  bool ext4_mounted_ = false;
  std::int64_t folder_id_ = -1;
  std::optional<std::string> old_data_home_;
};

TEST_F(TrashLeftOut, OnAWindowsDrive) {
  drive_ = std::make_unique<sorvik::testing::LoopNtfsDrive>(dir_ / "ntfs.img", root());
  if (!drive_->mounted()) GTEST_SKIP() << drive_->reason();
  write_trashed(root() / ".Trash-1000", "old-volume.txt");
  write_trashed(root() / ".Trash" / "1000", "old-shared.txt");
  write_file(root() / "docs" / "gone.txt", "g");
  write_file(root() / "docs" / "Trash" / "kept.txt", "k");
  const std::string drive = root_text() + "/";
  add(drive);
  ASSERT_TRUE(names::name_index_by_folder(folder_id_)) << "the drive got no name store";
  const std::vector<std::string> kept = {drive + "docs/Trash/kept.txt"};
  EXPECT_EQ(found("gone"), std::vector<std::string>{drive + "docs/gone.txt"});

  trash(drive + "docs/gone.txt", root() / ".Trash-0" / "files" / "gone.txt", root() / "docs" / "marker.txt");
  expect_trash_left_out(kept);
  restart();
  expect_trash_left_out(kept);
}

TEST_F(TrashLeftOut, OnADriveThatHoldsTheHomeTrash) {
  if (!mount_ext4()) GTEST_SKIP() << "loop mounts are not available here";
  const fs::path data_home = root() / "home" / ".local" / "share";
  set_data_home(data_home);
  write_trashed(data_home / "Trash", "old-home.txt");
  write_trashed(root() / ".Trash-1000", "old-volume.txt");
  write_file(root() / "home" / "docs" / "gone.txt", "g");
  write_file(root() / "projects" / "Trash" / "kept.txt", "k");
  const std::string drive = root_text() + "/";
  add(drive);
  ASSERT_TRUE(names::name_index_by_folder(folder_id_)) << "the drive got no name store";
  const std::vector<std::string> kept = {drive + "projects/Trash/kept.txt"};

  trash(drive + "home/docs/gone.txt", data_home / "Trash" / "files" / "gone.txt", root() / "home" / "marker.txt");
  expect_trash_left_out(kept);
  restart();
  expect_trash_left_out(kept);
}

TEST_F(TrashLeftOut, InAFolderThatHoldsTheHomeTrash) {
  const fs::path folder = dir_.path() / "home";
  const fs::path data_home = folder / ".local" / "share";
  set_data_home(data_home);
  write_trashed(data_home / "Trash", "old-home.txt");
  write_trashed(folder / "stick" / ".Trash-1000", "old-volume.txt");
  write_file(folder / "docs" / "gone.txt", "g");
  write_file(folder / "projects" / "Trash" / "kept.txt", "k");
  add(folder.string());
  const std::vector<std::string> kept = {(folder / "projects" / "Trash" / "kept.txt").string()};

  trash((folder / "docs" / "gone.txt").string(), data_home / "Trash" / "files" / "gone.txt", folder / "marker.txt");
  expect_trash_left_out(kept);
  restart();
  expect_trash_left_out(kept);
}

}  // namespace
}  // namespace sorvik::indexer::test
