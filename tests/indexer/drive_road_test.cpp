// The disk road of a registered drive root (a store from a listing, from the service, from the
// volume itself; the marker when nothing works), the update thread's journal cycle, and a real
// loop-mounted ext4 volume followed while the program runs and caught up after a restart.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/process.h"
#include "db/folders.h"
#include "db/journal.h"
#include "indexer/disk_road.h"
#include "indexer/journal_changes.h"
#include "indexer/names_collector.h"
#include "indexer/startup_job.h"
#include "indexer/watching.h"
#include "indexer_fixture.h"
#include "names/db_link.h"
#include "names/install.h"
#include "names/registry.h"
#include "names/store_file.h"
#include "platform/spawn/spawn.h"
#include "search/name_search.h"
#include "volumes/image_fixture.h"
#include "volumes/volumes.h"

namespace sorvik::indexer::test {
namespace {

namespace fs = std::filesystem;
using volumes::JournalPosition;
using volumes::ScanEntry;
using volumes::ScanListing;

TEST(StoreFromListing, FoldersOnceOutsidePathsSkippedDotNamesByTheSwitch) {
  const ScanListing listing{{
      {"/d/a/b/c.txt", 3, 100, 90, false},  // before its folder
      {"/d/a/b", 0, 200, 0, true},          // given its times afterwards, not added twice
      {"/d/a/", 0, 300, 300, true},         // a trailing separator names the same folder
      {"/d/.git", 0, 1, 1, true},
      {"/e/elsewhere.txt", 1, 1, 1, false},  // outside the root
      {"/d/", 0, 1, 1, true},                // the root itself
  }, std::nullopt};
  for (const bool include_all : {false, true}) {
    const auto store = store_from_listing("/d/", listing, include_all);
    EXPECT_EQ(store.count(), 4u);
    std::uint32_t b = names::NO_ENTRY, git = names::NO_ENTRY;
    for (std::uint32_t i = 0; i < store.count(); ++i) {
      if (store.raw_name(i) == "b") b = i;
      if (store.raw_name(i) == ".git") git = i;
    }
    ASSERT_NE(b, names::NO_ENTRY);
    EXPECT_EQ(store.mtime[b], 200u);
    EXPECT_EQ(store.ctime[b], 200u);  // a listed ctime of 0 takes the mtime
    ASSERT_NE(git, names::NO_ENTRY);
    EXPECT_EQ(store.is_live(git), include_all);
  }
}

// A listing made by the service or the helper (another user's view) still leaves out this user's
// home trash, with everything in it; a folder merely named "Trash" stays.
TEST(StoreFromListing, TheHomeTrashIsLeftOut) {
  const char* old = std::getenv("XDG_DATA_HOME");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_DATA_HOME", "/d/home/.local/share", 1);
  const ScanListing listing{{
      {"/d/home/.local/share/Trash/files/gone.txt", 1, 1, 1, false},  // before its folder
      {"/d/home/.local/share/Trash/", 0, 1, 1, true},
      {"/d/home/.local/share/Trash/info/gone.txt.trashinfo", 1, 1, 1, false},
      {"/d/home/docs/Trash/kept.txt", 1, 1, 1, false},
  }, std::nullopt};
  std::set<std::string> names;
  const auto store = store_from_listing("/d/", listing, false);
  for (std::uint32_t i = 0; i < store.count(); ++i) names.insert(std::string(store.raw_name(i)));
  EXPECT_EQ(names, (std::set<std::string>{"home", "docs", "Trash", "kept.txt"}));
  EXPECT_EQ(store_from_listing("/d/", listing, true).count(), 11u);  // the include-all switch keeps it
  if (saved) ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
}

class DriveRoadTest : public IndexerTest {
 protected:
  void SetUp() override {
    IndexerTest::SetUp();
    ensure_names_dir();
    names::install_db_link();  // as setup does: the database reaches the loaded stores
  }
  std::string drive() const { return root_text() + "/"; }
  std::vector<std::string> name_hits(const std::string& text) {
    search::SearchQuery q;
    q.query = text;
    std::vector<std::string> out;
    for (const auto& h : search::search_names(q)) out.push_back(h.path);
    return out;
  }
  std::optional<IndexCounts> road(std::int64_t id, const DiskSources& sources) {
    return run_disk_road(state_->db, id, drive(), shell_, std::chrono::steady_clock::now(), sources);
  }
  bool marker_exists(std::int64_t id) { return fs::exists(names::marker_path(*names::names_file_path(id))); }
};

DiskSources no_sources() {
  DiskSources s;
  s.journal_position = [](const std::string&) { return std::optional<JournalPosition>(); };
  s.can_scan_in_process = [](const std::string&) { return false; };
  s.scan_volume = [](const std::string&, bool, bool, const volumes::ScanProgress&) {
    return std::optional<names::NameStore>();
  };
  s.service_scan = [](const std::string&, bool) { return std::optional<ScanListing>(); };
  s.admin_helper_scan = [](const std::string&, bool, bool) { return std::optional<ScanListing>(); };
  return s;
}

TEST_F(DriveRoadTest, TheServiceListingIsInstalledWithItsPosition) {
  const auto id = register_folder(drive());
  auto sources = no_sources();
  sources.journal_position = [](const std::string&) { return std::optional(JournalPosition{1, 5}); };
  sources.service_scan = [&](const std::string& root, bool) {
    return std::optional(ScanListing{{{root + "docs/report.txt", 10, 1, 1, false}}, JournalPosition{7, 42}});
  };
  const auto counts = road(id, sources);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->indexed, 2u);  // the folder made for it and the file
  EXPECT_EQ(name_hits("report"), std::vector<std::string>{drive() + "docs/report.txt"});
  EXPECT_EQ(db::saved_journal_position(*state_->db, id), (JournalPosition{7, 42}));
  EXPECT_TRUE(fs::exists(*names::names_file_path(id)));
  EXPECT_FALSE(marker_exists(id));
}

TEST_F(DriveRoadTest, InProcessScanOfTheVolumeItself) {
  write_file(root() / "sub" / "plan.md", "x");
  const auto id = register_folder(drive());
  auto sources = no_sources();
  sources.can_scan_in_process = [](const std::string&) { return true; };
  sources.scan_volume = [&](const std::string& r, bool hidden, bool all, const volumes::ScanProgress& p) {
    return volumes::scan_tree_folder(root_text(), r, {hidden, all, 2, p});
  };
  ASSERT_TRUE(road(id, sources));
  EXPECT_EQ(name_hits("plan"), std::vector<std::string>{drive() + "sub/plan.md"});
}

TEST_F(DriveRoadTest, NoWayLeavesTheMarkerAndACancelEndsTheJob) {
  const auto id = register_folder(drive());
  int elevated_asked = 0;
  auto sources = no_sources();
  sources.admin_helper_scan = [&](const std::string&, bool, bool) {
    ++elevated_asked;
    return std::optional<ScanListing>();
  };
  EXPECT_FALSE(road(id, sources));  // the content road goes on
  EXPECT_EQ(elevated_asked, 1);     // after the service gave nothing
  EXPECT_TRUE(marker_exists(id));

  fs::remove(names::marker_path(*names::names_file_path(id)));
  INDEX_JOB_CANCEL.store(true);
  const auto counts = road(id, sources);
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, IndexCounts{});
  EXPECT_FALSE(marker_exists(id));
  EXPECT_EQ(shell_->payloads("indexing-progress").back()["current"], "Cancelled");
}

// The journal cycle against a fake journal: positions established, changes applied, a lost
// journal marks the folder once, a passing failure keeps the position.
TEST_F(DriveRoadTest, JournalCycleOutcomes) {
  write_file(root() / "kept.txt", "x");
  const auto id = register_folder(drive());
  auto store = volumes::scan_tree_folder(root_text(), drive(), {});
  ASSERT_TRUE(store);
  names::install_name_index(state_->db, id, drive(), nullptr, std::move(*store), std::nullopt,
                            std::chrono::steady_clock::now());

  std::expected<volumes::CatchUp, volumes::CatchUpError> answer = std::unexpected(volumes::CatchUpError::Unavailable);
  JournalSources s;
  s.is_elevated = [] { return false; };
  s.service_position = [](const std::string&) { return std::optional(JournalPosition{3, 10}); };
  s.service_catch_up = [&](const std::string&, std::uint64_t, std::int64_t) { return answer; };
  bool established = false;
  auto saved = [&] { return db::saved_journal_position(*state_->db, id); };

  EXPECT_EQ(collector_cycle(*state_->db, id, drive(), s, established), CycleResult::Succeeded);
  EXPECT_TRUE(established);
  EXPECT_EQ(saved(), (JournalPosition{3, 10}));

  EXPECT_EQ(collector_cycle(*state_->db, id, drive(), s, established), CycleResult::Failed);
  EXPECT_EQ(saved(), (JournalPosition{3, 10}));

  write_file(root() / "arrived.txt", "x");
  fs::remove(root() / "kept.txt");
  answer = volumes::CatchUp{{{volumes::UsnChangeKind::Remove, drive() + "arrived.txt"},  // exists: indexed
                             {volumes::UsnChangeKind::Upsert, drive() + "kept.txt"}},    // gone: removed
                            JournalPosition{3, 20}};
  EXPECT_EQ(collector_cycle(*state_->db, id, drive(), s, established), CycleResult::Succeeded);
  EXPECT_FALSE(established);
  EXPECT_EQ(saved(), (JournalPosition{3, 20}));
  EXPECT_EQ(name_hits("arrived").size(), 1u);
  EXPECT_TRUE(name_hits("kept").empty());

  answer = std::unexpected(volumes::CatchUpError::Lost);
  EXPECT_EQ(collector_cycle(*state_->db, id, drive(), s, established), CycleResult::Failed);
  EXPECT_EQ(saved(), std::nullopt);
  EXPECT_EQ(q_int(fmt::format("SELECT needs_reindex FROM folders WHERE id = {}", id)), 1);
}

TEST(DeepestFolder, TheDeeperAndOfEqualsTheLaterWins) {
  const std::vector<db::FolderRow> rows = {{1, "/d/", 0, false}, {2, "/d/a", 0, false}, {3, "/d/a/b", 0, false},
                                           {4, "/d/a/b/", 0, false}};
  EXPECT_EQ(deepest_registered_folder(rows, "/d/a/b/c.txt"), 4);
  EXPECT_EQ(deepest_registered_folder(rows, "/d/a/x"), 2);
  EXPECT_EQ(deepest_registered_folder(rows, "/e/x"), std::nullopt);
  // A folder that holds the path only by its letter case is passed over for one that holds it
  // exactly, however deep; among the exact ones the deeper wins again.
  const std::vector<db::FolderRow> cased = {
      {1, "/d/", 0, false}, {2, "/d/Case/in", 0, false}, {3, "/d/case", 0, false}, {4, "/d/CASE", 0, false}};
  EXPECT_EQ(deepest_registered_folder(cased, "/d/case/in/x"), 3);
  EXPECT_EQ(deepest_registered_folder(cased, "/d/Case/in/x"), 2);
  EXPECT_EQ(deepest_registered_folder(cased, "/d/cASE/x"), 1);
}

// A loop-mounted ext4 volume registered as a drive root: its store answers, file events keep it
// current within 2 seconds, and after a restart the loaded store answers while a re-scan
// brings in what changed while the program was closed.
class Ext4VolumeTest : public DriveRoadTest {
 protected:
  void SetUp() override {
    DriveRoadTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a loop image needs root";
    const auto image = dir_.path() / "vol.img";
    {
      std::ofstream f(image);
    }
    fs::resize_file(image, 32 << 20);
    auto made = spawn::run_program("mkfs.ext4", {"-q", "-F", image.string()}, {std::chrono::seconds(60)});
    if (!made || made->exit_code != 0) GTEST_SKIP() << "mkfs.ext4 is not available";
    auto mounted = spawn::run_program("mount", {"-o", "loop", image.string(), root_text()}, {std::chrono::seconds(60)});
    if (!mounted || mounted->exit_code != 0) GTEST_SKIP() << "loop mounts are not available here";
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) {
      // Stop the watchers first so the volume is not busy.
      stop_watchers();
      (void)state_->db->writer()->exec(fmt::format("DELETE FROM folders WHERE id = {}", folder_id_));
      wake_names_collectors();
      ::umount2(root_text().c_str(), MNT_DETACH);
    }
    DriveRoadTest::TearDown();
  }
  bool found(const std::string& name) { return !name_hits(name).empty(); }
  void stop_watchers() {
    std::unordered_map<std::int64_t, std::shared_ptr<watcher::WatcherEntry>> stopped;
    {
      std::lock_guard lock(state_->watchers->mu);
      stopped.swap(state_->watchers->entries);
    }
  }
  // The kind of the drive's running event source with its count of per-folder watches.
  std::string watcher_kind() {
    std::lock_guard lock(state_->watchers->mu);
    const auto it = state_->watchers->entries.find(folder_id_);
    if (it == state_->watchers->entries.end()) return "";
    return fmt::format("{} {}", it->second->source_kind(), it->second->watched_count());
  }
  // A file created, renamed and deleted (and one in a new folder) is found, moved and gone
  // within 2 seconds.
  void expect_followed() {
    auto within_2s = [](const std::function<bool()>& done) {
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return true;
    };
    write_file(root() / "fresh.txt", "x");
    EXPECT_TRUE(within_2s([&] { return found("fresh"); }));
    fs::rename(root() / "fresh.txt", root() / "moved.txt");
    EXPECT_TRUE(within_2s([&] { return found("moved") && !found("fresh"); }));
    fs::remove(root() / "moved.txt");
    EXPECT_TRUE(within_2s([&] { return !found("moved"); }));
    write_file(root() / "new_folder" / "inner.txt", "x");
    EXPECT_TRUE(within_2s([&] { return found("inner"); }));
  }
  bool mounted_ = false;
  std::int64_t folder_id_ = -1;
};

TEST_F(Ext4VolumeTest, FollowedWhileRunningAndCaughtUpAfterARestart) {
  write_file(root() / "old" / "before.txt", "x");
  ASSERT_TRUE(takes_disk_road(drive()));
  folder_id_ = register_folder(drive());
  run_job(folder_id_, drive());
  EXPECT_EQ(name_hits("before"), std::vector<std::string>{drive() + "old/before.txt"});
  EXPECT_EQ(q_int("SELECT COUNT(*) FROM documents"), 0);  // nothing went to the content road

  ASSERT_TRUE(ensure_watching(env(), folder_id_, drive()).value_or(false));
  EXPECT_EQ(watcher_kind(), "fanotify 0");  // we run as root: one mark, no watch per folder
  start_names_collector(state_->db, folder_id_, drive());
  expect_followed();

  // Closed: the store saved, the watcher gone; a file arrives meanwhile.
  names::save_dirty_name_indexes();
  stop_watchers();
  names::clear_name_indexes();
  write_file(root() / "while_closed.txt", "x");
  load_name_index_job(ctx_, folder_id_, drive(), state_->db, state_->watchers, NamesLoadingTicket::raise());
  EXPECT_EQ(name_hits("before").size(), 1u);  // the loaded store answers at once
  EXPECT_TRUE(wait_until([&] { return found("while_closed"); }));
}

// Where file-system-wide events are refused (a process without the right), the drive is
// followed by inotify over its tree, just as well.
TEST_F(Ext4VolumeTest, InotifyFollowsTheDriveWhereFileSystemEventsAreRefused) {
  write_file(root() / "old" / "before.txt", "x");
  folder_id_ = register_folder(drive());
  run_job(folder_id_, drive());
  const watcher::StartSource refused = [](const std::string&, fs_watch::TreeWatcher::Sink, const fs_watch::Settings&)
      -> Result<std::unique_ptr<fs_watch::EventSource>> { return fail(AppError::msg("fanotify: Operation not permitted")); };
  ASSERT_TRUE(ensure_watching(env(), folder_id_, drive(), system_folder_tests(), refused)
                  .value_or(false));
  EXPECT_EQ(watcher_kind(), "inotify 3");  // the root, "old" and "lost+found"
  start_names_collector(state_->db, folder_id_, drive());
  expect_followed();
}

// An NTFS image mounted through ntfs-3g and registered as a drive root: its master file table
// gives the store, and a file created through the mount is found within 2 seconds.
TEST_F(DriveRoadTest, NtfsImageThroughNtfs3g) {
  if (::geteuid() != 0) GTEST_SKIP() << "reading the volume needs root";
  const std::string image = (dir_.path() / "ntfs.img").string();
  std::string error;
  ASSERT_TRUE(fixtures::make_ntfs_image(image, {}, error)) << error;
  {
    auto img = fixtures::NtfsImage::open(image, error);
    ASSERT_TRUE(img) << error;
    ASSERT_TRUE(img->mkdir("docs") && img->add_file("docs/report.txt", 12) && img->close()) << img->error();
  }
  volumes::testing::FuseMount mount(image, root());
  if (!mount.mounted()) GTEST_SKIP() << "FUSE mount not available here: " << mount.reason();
  ASSERT_TRUE(takes_disk_road(drive()));
  const auto id = register_folder(drive());
  run_job(id, drive());
  EXPECT_EQ(name_hits("report"), std::vector<std::string>{drive() + "docs/report.txt"});
  EXPECT_EQ(q_int("SELECT COUNT(*) FROM documents"), 0);

  ASSERT_TRUE(ensure_watching(env(), id, drive()).value_or(false));
  write_file(root() / "docs" / "fresh.txt", "x");
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (name_hits("fresh").empty() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(name_hits("fresh"), std::vector<std::string>{drive() + "docs/fresh.txt"});
  std::unordered_map<std::int64_t, std::shared_ptr<watcher::WatcherEntry>> stopped;
  {
    std::lock_guard lock(state_->watchers->mu);
    stopped.swap(state_->watchers->entries);
  }
}

}  // namespace
}  // namespace sorvik::indexer::test
