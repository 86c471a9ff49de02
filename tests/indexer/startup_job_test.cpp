// The start-up job of a registered folder and the folder set-up that starts one per folder:
// catch-up of content folders, the NAS cache report of network folders, loading saved name
// stores, and the count of pending name loads on every road.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/startup_tasks.h"
#include "indexer/names_collector.h"
#include "indexer/startup_job.h"
#include "indexer_fixture.h"
#include "names/finish.h"
#include "search/name_search.h"
#include "names/store_file.h"
#include "platform/mounts/mounts.h"

namespace sorvik::indexer::test {
namespace {

namespace fs = std::filesystem;

// Folders in these sets are treated as network folders or as NTFS volume roots.
struct Classification {
  std::set<std::string> network;
  std::set<std::string> ntfs_roots;
  FolderTests tests() const {
    return FolderTests{
        .is_network = [n = network](const std::string& p) { return n.contains(p); },
        .is_drive_root = [r = ntfs_roots](const std::string& p) { return r.contains(p); },
        .is_ntfs = [r = ntfs_roots](const std::string& p) { return r.contains(p); },
    };
  }
};

// A store under `root`: a folder "dir" with `files` files, and top-level files to make `total`
// entries; the first `removed` files get the removed flag.
names::NameStore make_store(const std::string& root, std::uint32_t total, std::uint32_t removed_files,
                            bool remove_dir = false) {
  names::NameStore s(root, total);
  const auto dir = names::append_entry(s, {.name = "dir", .mtime = 1'700'000'000, .is_dir = true});
  names::append_entry(s, {.name = "inner.txt", .size = 5, .mtime = 1'700'000'001, .parent = dir});
  for (std::uint32_t i = 2; i < total; ++i) {
    names::append_entry(s, {.name = fmt::format("file{:03}.txt", i), .size = i, .mtime = 1'700'000'000 + i,
                            .ctime = 1'600'000'000});
  }
  names::build_tree_links(s);
  for (std::uint32_t i = 0; i < removed_files; ++i) s.flags[2 + i] |= names::ENTRY_REMOVED;
  if (remove_dir) s.flags[dir] |= names::ENTRY_REMOVED;
  return s;
}

class StartupJobTest : public IndexerTest {
 protected:
  void SetUp() override {
    IndexerTest::SetUp();
    ensure_names_dir();
    ASSERT_EQ(NAMES_LOADING.load(), 0u);
  }

  // Runs a folder's job on this thread the way the folder set-up does (a counted job holds a
  // unit of the pending-load count), then waits for whatever it started.
  void run_startup(std::int64_t id, const std::string& path, const Classification& c) {
    const bool counted = is_name_index_folder(path, c.tests());
    NamesLoadingTicket unit = counted ? NamesLoadingTicket::raise() : NamesLoadingTicket();
    load_name_index_job(ctx_, id, path, state_->db, state_->watchers, std::move(unit), c.tests());
    runtime_->drain();
  }

  // Writes a saved store for the folder id (its stored root is `root`).
  void save_store(std::int64_t id, const names::NameStore& store) {
    ASSERT_TRUE(names::write_name_store(store, *names::names_file_path(id), ""));
  }

  // A registered folder that counts as an NTFS volume root ("…/" like a mount point).
  std::string drive_root(const std::string& name) {
    const fs::path p = dir_.path() / name;
    fs::create_directories(p);
    return p.string() + "/";
  }

  std::vector<std::string> name_hits(const std::string& text) {
    search::SearchQuery q;
    q.query = text;
    std::vector<std::string> out;
    for (const auto& h : search::search_names(q)) out.push_back(h.path);
    return out;
  }
};

void keep_mtime(const fs::path& p, const struct stat& st) {
  struct timeval tv[2] = {{st.st_mtim.tv_sec, 0}, {st.st_mtim.tv_sec, 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

TEST_F(StartupJobTest, ContentFolderChangedWhileClosedIsCaughtUpAndAMarkedOneIndexedAgain) {
  // Two content folders indexed in an earlier run; one of them is marked for a re-index.
  const fs::path marked = dir_.path() / "marked";
  write_file(root() / "keep.txt", "unchanged");
  write_file(root() / "gone.txt", "to be removed");
  write_file(root() / "edit.txt", "first words");
  write_file(marked / "old.txt", "old");
  const auto id = register_folder(root_text());
  const auto marked_id = register_folder(marked.string());
  run_job(id, root_text());
  run_job(marked_id, marked.string());
  ASSERT_TRUE(db::set_needs_reindex(*state_->db, marked_id, true));

  // While the program was closed: a file added, one removed, one changed (same mtime, new size).
  struct stat edit_st{}, root_st{};
  ASSERT_EQ(::stat((root() / "edit.txt").c_str(), &edit_st), 0);
  ASSERT_EQ(::stat(root().c_str(), &root_st), 0);
  write_file(root() / "edit.txt", "second words, longer");
  keep_mtime(root() / "edit.txt", edit_st);
  write_file(root() / "added.txt", "newcomer");
  fs::remove(root() / "gone.txt");
  keep_mtime(root(), root_st);
  write_file(marked / "new.txt", "unseen");

  shell_->clear();
  ::testing::internal::CaptureStderr();
  run_startup(id, root_text(), {});
  run_startup(marked_id, marked.string(), {});
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_NE(err.find(fmt::format("[catch_up] folder_id={} upserted=2 removed=1 took=", id)), std::string::npos)
      << err;
  EXPECT_EQ(err.find(fmt::format("[catch_up] folder_id={} ", marked_id)), std::string::npos) << err;
  EXPECT_EQ(content_hits("content:newcomer"), std::vector<std::string>{(root() / "added.txt").string()});
  EXPECT_EQ(content_hits("content:longer"), std::vector<std::string>{(root() / "edit.txt").string()});
  EXPECT_EQ(q_int("SELECT COUNT(*) FROM documents WHERE path LIKE '%gone.txt'"), 0);
  // The marked folder is not caught up but indexed again by a whole job in the background,
  // which clears its mark; only that job speaks to the page.
  EXPECT_EQ(content_hits("content:unseen"), std::vector<std::string>{(marked / "new.txt").string()});
  EXPECT_EQ(q_int("SELECT needs_reindex FROM folders WHERE id = " + std::to_string(marked_id)), 0);
  const auto progress = shell_->payloads("indexing-progress");
  ASSERT_FALSE(progress.empty());
  for (const auto& p : progress) EXPECT_EQ(p["folder_id"], marked_id) << p.dump();
  EXPECT_EQ(progress.back()["done"], true);
}

TEST_F(StartupJobTest, NetworkFolderReportsItsCacheFileAndIsNotCaughtUp) {
  const fs::path with_gz = dir_.path() / "share-gz", with_json = dir_.path() / "share-json",
                 without = dir_.path() / "share-none", missing = dir_.path() / "share-offline";
  write_file(with_gz / ".sorvik-index.json.gz", "");
  write_file(with_json / ".sorvik-index.json", "{}");
  write_file(without / "doc.txt", "not cached");
  Classification c;
  for (const auto& p : {with_gz, with_json, without, missing}) c.network.insert(p.string());
  const auto gz_id = register_folder(with_gz.string());
  const auto json_id = register_folder(with_json.string());
  const auto none_id = register_folder(without.string());
  const auto missing_id = register_folder(missing.string());

  run_startup(gz_id, with_gz.string(), c);
  run_startup(json_id, with_json.string(), c);
  run_startup(none_id, without.string(), c);
  run_startup(missing_id, missing.string(), c);  // unreachable at start: nothing at all

  auto status = [](std::int64_t id, const char* s) {
    return nlohmann::json{{"folder_id", id}, {"status", s}, {"file_count", 0}, {"generated_at", 0}};
  };
  EXPECT_EQ(shell_->payloads("folder-cache-status"),
            (std::vector<nlohmann::json>{status(gz_id, "hit"), status(json_id, "hit"), status(none_id, "miss")}));
  EXPECT_EQ(q_int("SELECT COUNT(*) FROM documents"), 0);
}

TEST_F(StartupJobTest, SavedNameStoreIsLoadedRegisteredAndSearchable) {
  const std::string path = drive_root("ntfs");
  Classification c;
  c.ntfs_roots.insert(path);
  const auto id = register_folder(path);
  const auto nested = register_folder(path + "dir");
  save_store(id, make_store(path, 10, 2));

  run_startup(id, path, c);

  EXPECT_EQ(NAMES_LOADING.load(), 0u);
  auto index = names::name_index_by_folder(id);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->root, path);
  EXPECT_EQ(index->read_store()->count(), 10u);  // 2 of 10 removed: kept as tombstones
  // "dir", registered and indexed (not marked for re-indexing), is still in the saved store: the
  // hand-over to its own rows that was not saved happens at the load.
  EXPECT_TRUE(index->dirty.load());
  EXPECT_FALSE(names::is_indexed_file(path + "dir/inner.txt"));
  EXPECT_EQ(index->carve_out_list(), std::vector<std::string>{path + "dir"});
  EXPECT_EQ(shell_->dumps("index-ready"), std::vector<std::string>{std::to_string(id)});
  EXPECT_EQ(name_hits("file005").size(), 1u);
  EXPECT_TRUE(name_hits("file002").empty());  // removed
  (void)nested;
}

TEST_F(StartupJobTest, StoreOfThePreviousFileLayoutLoadsAndIsSavedAgainInTheCurrentOne) {
  const std::string path = drive_root("old");
  Classification c;
  c.ntfs_roots.insert(path);
  const auto id = register_folder(path);
  const auto file = *names::names_file_path(id);
  ASSERT_TRUE(names::write_name_store_v3(make_store(path, 10, 0), file, ""));

  run_startup(id, path, c);

  auto index = names::name_index_by_folder(id);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->read_store()->count(), 10u);
  EXPECT_EQ(name_hits("file005").size(), 1u);
  EXPECT_TRUE(index->dirty.load());
  names::save_dirty_name_indexes();
  EXPECT_EQ(sorvik::testing::read_file(file).substr(0, 8), names::kNamesMagic);
  auto again = names::read_name_store_file(file);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->previous_layout);
  EXPECT_EQ(again->store.count(), 10u);
}

TEST_F(StartupJobTest, PendingLoadIsGivenBackOnEveryRoad) {
  // Each road: (what is prepared, whether an index ends up registered, whether the folder is
  // indexed afresh).
  struct Case {
    const char* name;
    bool folder_exists;
    bool store_file;
    const char* stored_root;  // "own", "other" (another folder) or "upper" (the path in capitals)
    bool marker;
    bool registered;
    bool indexed_afresh;
  };
  const Case cases[] = {
      {"loaded", true, true, "own", false, true, false},
      {"missing store file", true, false, "own", false, false, true},
      {"missing store file with marker", true, false, "own", true, false, false},
      {"store of another folder", true, true, "other", false, false, true},
      // Another letter case names another folder on Linux.
      {"store of the path in other letter case", true, true, "upper", false, false, true},
      {"missing folder", false, false, "own", false, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string path = drive_root(std::string("road-") + std::to_string(&tc - cases));
    write_file(fs::path(path) / "a.txt", "alpha");
    Classification c;
    c.ntfs_roots.insert(path);
    const auto id = register_folder(path);
    const auto file = *names::names_file_path(id);
    std::string stored = path;
    if (std::string_view(tc.stored_root) == "other") stored = dir_.path().string() + "/elsewhere/";
    if (std::string_view(tc.stored_root) == "upper") {
      for (auto& ch : stored) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    if (tc.store_file) save_store(id, make_store(stored, 4, 0));
    if (tc.marker) write_file(names::marker_path(file), "");
    if (!tc.folder_exists) fs::remove_all(path);
    shell_->clear();

    run_startup(id, path, c);

    EXPECT_EQ(NAMES_LOADING.load(), 0u);
    EXPECT_EQ(names::name_index_by_folder(id) != nullptr, tc.registered);
    EXPECT_EQ(shell_->dumps("index-ready").size(), tc.registered ? 1u : 0u);
    EXPECT_EQ(q_int(fmt::format("SELECT COUNT(*) FROM documents WHERE folder_id = {}", id)) > 0, tc.indexed_afresh);
  }
}

TEST_F(StartupJobTest, StoreIsCompactedOnlyWhenMoreThanAQuarterIsRemoved) {
  struct Case {
    std::uint32_t removed;
    bool remove_dir;
    std::uint32_t count_after;
    bool dirty;
  };
  // 100 entries: "dir", "dir/inner.txt" and 98 top-level files.
  const Case cases[] = {{25, false, 100, false}, {26, false, 74, true}, {25, true, 73, true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.removed << " removed, dir removed " << tc.remove_dir);
    const std::string path = drive_root(fmt::format("compact-{}-{}", tc.removed, tc.remove_dir));
    Classification c;
    c.ntfs_roots.insert(path);
    const auto id = register_folder(path);
    save_store(id, make_store(path, 100, tc.removed, tc.remove_dir));

    run_startup(id, path, c);

    auto index = names::name_index_by_folder(id);
    ASSERT_TRUE(index);
    const auto store = index->read_store();
    const auto& s = *store;
    EXPECT_EQ(s.count(), tc.count_after);
    EXPECT_EQ(index->dirty.load(), tc.dirty);
    if (!tc.dirty) continue;
    // Survivors keep their order and values; a removed folder takes its entries with it.
    const auto last = s.count() - 1;
    EXPECT_EQ(names::entry_name(s, last), "file099.txt");
    EXPECT_EQ(s.size[last], 99u);
    EXPECT_EQ(s.mtime[last], 1'700'000'099u);
    EXPECT_EQ(s.ctime[last], 1'600'000'000u);
    EXPECT_EQ(names::find_path(s, path + "dir/inner.txt", true).has_value(), !tc.remove_dir);
    EXPECT_EQ(names::full_path(s, *names::find_path(s, path + "file050.txt", false)), path + "file050.txt");
    // The copy's folded names are made anew: a name search finds the survivors.
    const auto hits = name_hits("file099");
    EXPECT_NE(std::find(hits.begin(), hits.end(), path + "file099.txt"), hits.end());
  }
}

TEST_F(StartupJobTest, FolderSetupStartsEveryJobAndTheCountReturnsToZero) {
  const std::string a = drive_root("vol-a"), b = drive_root("vol-b");
  const fs::path share = dir_.path() / "share";
  write_file(share / ".sorvik-index.json", "{}");
  Classification c;
  c.ntfs_roots = {a, b};
  c.network = {share.string()};
  const auto a_id = register_folder(a), b_id = register_folder(b), share_id = register_folder(share.string());
  save_store(a_id, make_store(a, 4, 0));
  save_store(b_id, make_store(b, 4, 0));

  NamesLoadingTicket setup_unit = NamesLoadingTicket::raise();
  ::testing::internal::CaptureStderr();
  folder_setup(ctx_, state_->db, state_->watchers, std::move(setup_unit), c.tests());
  runtime_->drain();
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_NE(err.find("[startup] folder_setup: list_folders="), std::string::npos);
  EXPECT_NE(err.find("ms (3 folders)"), std::string::npos) << err;
  EXPECT_EQ(NAMES_LOADING.load(), 0u);
  EXPECT_TRUE(names::name_index_by_folder(a_id));
  EXPECT_TRUE(names::name_index_by_folder(b_id));
  EXPECT_EQ(shell_->payloads("folder-cache-status").at(0)["folder_id"], share_id);

  // Jobs that never start (no runtime to start them on) and a failed folder query (no
  // database): every unit is still given back.
  AppContext bare = ctx_;
  bare.runtime = nullptr;
  folder_setup(bare, state_->db, state_->watchers, NamesLoadingTicket::raise(), c.tests());
  EXPECT_EQ(NAMES_LOADING.load(), 0u);
  folder_setup(ctx_, nullptr, state_->watchers, NamesLoadingTicket::raise(), c.tests());
  EXPECT_EQ(NAMES_LOADING.load(), 0u);
}

TEST_F(StartupJobTest, ARestartBringsBothFoldersBackAndKeepsTheContentFolderCurrent) {
  // The first run: a content folder indexed, a drive root whose name store was saved.
  const std::string drive = drive_root("vol");
  Classification c;
  c.ntfs_roots.insert(drive);
  const auto drive_id = register_folder(drive);
  const auto docs_id = register_folder(root_text());
  write_file(root() / "stays.txt", "unchanged words");
  write_file(root() / "leaves.txt", "leaving words");
  run_job(docs_id, root_text());
  save_store(drive_id, make_store(drive, 10, 0));

  // Closed: nothing loaded, the database closed; meanwhile the content folder changes.
  names::clear_name_indexes();
  state_->db.reset();
  fs::remove(root() / "leaves.txt");
  write_file(root() / "arrived.txt", "arrived while closed");

  // The next start.
  auto reopened = db::Db::open(dir_ / "sorvik.db");
  ASSERT_TRUE(reopened);
  state_->db = *reopened;
  shell_->clear();
  folder_setup(ctx_, state_->db, state_->watchers, NamesLoadingTicket::raise(), c.tests());
  runtime_->drain();

  EXPECT_EQ(NAMES_LOADING.load(), 0u);
  EXPECT_EQ(name_hits("file005").size(), 1u);  // the saved store answers, nothing re-indexed
  EXPECT_EQ(q_int(fmt::format("SELECT COUNT(*) FROM documents WHERE folder_id = {}", drive_id)), 0);
  EXPECT_EQ(shell_->dumps("index-ready"), std::vector<std::string>{std::to_string(drive_id)});
  EXPECT_EQ(content_hits("arrived"), std::vector<std::string>{(root() / "arrived.txt").string()});
  EXPECT_TRUE(content_hits("leaving").empty());
  EXPECT_EQ(content_hits("unchanged").size(), 1u);
  // Both folders are watched from now on; the drive root also has its update thread.
  EXPECT_TRUE(watcher::is_watched(*state_->watchers, docs_id, root_text()));
  EXPECT_TRUE(watcher::is_watched(*state_->watchers, drive_id, drive));
  EXPECT_TRUE(names_collector_running(drive_id, drive));
  write_file(root() / "later.txt", "written after the start");
  EXPECT_TRUE(wait_until([&] { return content_hits("after").size() == 1; }));
}

TEST(VolumeRules, NtfsVolumesAndVolumeRootsByTheMountTable) {
  TempDir dir;
  // A FUSE block mount is NTFS only when its device carries the NTFS boot sector signature.
  const fs::path ntfs_image = dir.path() / "ntfs.img", other_image = dir.path() / "exfat.img";
  write_file(ntfs_image, std::string("\xEB\x52\x90" "NTFS    ") + std::string(100, '\0'));
  write_file(other_image, std::string("\xEB\x76\x90" "EXFAT   ") + std::string(100, '\0'));
  const auto table = mounts::parse_mountinfo(
      "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "2 1 8:2 / /mnt/win rw - ntfs3 /dev/sda2 rw\n"
      "3 1 8:3 / /mnt/old rw - NTFS /dev/sda3 rw\n"
      "4 1 8:4 / /mnt/fuse rw - fuseblk " + ntfs_image.string() + " rw\n"
      "5 1 8:5 / /mnt/stick rw - fuseblk " + other_image.string() + " rw\n"
      "6 1 0:50 / /mnt/share rw - cifs //host/share rw\n");
  struct Case {
    const char* path;
    bool ntfs;
    bool mount_root;
  };
  const Case cases[] = {
      {"/", false, true},           {"/mnt/", false, false},          {"/mnt/win/", true, true},
      {"/mnt/win", true, true},     {"/mnt/win/docs/", true, false},  {"/mnt/old/", true, true},
      {"/mnt/fuse/", true, true},   {"/mnt/stick/", false, true},     {"/mnt/share/", false, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    EXPECT_EQ(mounts::is_ntfs_volume(table, tc.path), tc.ntfs);
    EXPECT_EQ(mounts::is_mount_root(table, tc.path), tc.mount_root);
  }
}

}  // namespace
}  // namespace sorvik::indexer::test
