// Trash and restore on the real trash layout (a private $XDG_DATA_HOME/Trash, and a volume's
// own trash where the machine has a second volume): the moves, the ".trashinfo" files, the
// indexes on the way out and back, and every refusal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/clock.h"
#include "fileops/restore.h"
#include "fileops/trash.h"
#include "fileops_fixture.h"
#include "paths/paths.h"
#include "platform/trash/trash.h"

namespace sorvik::fileops::test {
namespace {

// The tree has a lone file to trash, a nested folder for whole-folder moves, and c.txt, which
// serves as a bystander or as a second item. All of it is indexed, because trash_paths refuses
// paths without a row.
class Trash : public FileOpsTest {
 protected:
  void SetUp() override {
    FileOpsTest::SetUp();
    write_file(root() / "a.txt", "alpha");
    std::filesystem::create_directories(root() / "dir" / "inner");
    write_file(root() / "dir" / "inner" / "b.txt", "beta");
    write_file(root() / "c.txt", "gamma");
    index_root();
  }
  std::filesystem::path trash() const { return dir_ / "data" / "Trash"; }

  // For calls that must succeed as a whole. Single items can still fail and are then listed in the
  // result's failed member, so tests check that themselves.
  TrashResult trash_ok(const std::vector<std::string>& paths) {
    auto r = trash_paths(*state_, paths);
    // EXPECT is used because ASSERT can't return from a function with a result. On failure the
    // caller gets an empty TrashResult.
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r.value_or(TrashResult{});
  }
};

TEST_F(Trash, MovesIntoTheTrashWithItsInfoAndLeavesTheIndex) {
  const std::int64_t before = now_unix();
  auto r = trash_ok({at("a.txt"), at("dir")});
  EXPECT_EQ(r.moved, (std::vector<std::string>{at("a.txt"), at("dir")}));
  EXPECT_TRUE(r.failed.empty());
  ASSERT_EQ(r.restore.size(), 2u);
  // Restore ids are handed out one after another in the order of the items, so restore[i] belongs
  // to moved[i] when nothing failed.
  EXPECT_EQ(r.restore[1], r.restore[0] + 1);

  EXPECT_FALSE(std::filesystem::exists(root() / "a.txt"));
  EXPECT_EQ(read_file(trash() / "files" / "a.txt"), "alpha");
  EXPECT_EQ(read_file(trash() / "files" / "dir" / "inner" / "b.txt"), "beta");
  // The info file's name is the item's name in the trash plus ".trashinfo".
  const std::string info = read_file(trash() / "info" / "a.txt.trashinfo");
  EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + paths::percent_encode_path(at("a.txt")) + "\nDeletionDate="))
      << info;
  auto parsed = trash::parse_trashinfo(info, {trash(), std::nullopt});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->original_path, at("a.txt"));
  // The written date has whole seconds only, so the check leaves one second of slack below the
  // time taken before the move.
  EXPECT_GE(parsed->deleted_at, before - 1);

  EXPECT_FALSE(has_row(at("a.txt")));
  EXPECT_FALSE(has_row(at("dir")));
  // Trashing a folder must also drop the rows of everything below it, while the row of the
  // untouched c.txt stays.
  EXPECT_FALSE(has_row(at("dir/inner/b.txt")));
  EXPECT_TRUE(has_row(at("c.txt")));
  // The record remembers the info file's path, which is where a later restore looks first.
  EXPECT_EQ(restore_records().get(r.restore[0])->info_path, (trash() / "info" / "a.txt.trashinfo").string());
}

TEST_F(Trash, NamesAlreadyInTheTrashGetANewInfoName) {
  trash_ok({at("a.txt")});
  write_file(root() / "a.txt", "second");
  // The first move removed the row of a.txt, so the new file needs one before it can be trashed.
  add_row(at("a.txt"));
  auto r = trash_ok({at("a.txt")});
  ASSERT_EQ(r.moved.size(), 1u);
  // The item and its info file take the same suffix, a.txt.2 and a.txt.2.trashinfo, so the pair
  // still matches and the first a.txt is not replaced.
  EXPECT_EQ(read_file(trash() / "files" / "a.txt.2"), "second");
  EXPECT_TRUE(std::filesystem::exists(trash() / "info" / "a.txt.2.trashinfo"));
}

TEST_F(Trash, RefusalsComeBeforeAnythingMoves) {
  const std::vector<std::string> none;
  auto empty = trash_paths(*state_, none);
  ASSERT_TRUE(empty);
  // An empty list is a success with three empty arrays, not an error.
  EXPECT_EQ(trash_result_json(*empty).dump(), R"({"moved":[],"failed":[],"restore":[]})");

  // 1001 entries are one over the limit. They all name the same existing file, so repeated paths
  // count toward the limit too.
  std::vector<std::string> many(1001, at("a.txt"));
  EXPECT_EQ(trash_paths(*state_, many).error().text(), "You can move at most 1000 items to the trash at once");

  // The third path is not indexed: the first two stay where they are.
  auto third = trash_paths(*state_, {at("a.txt"), at("c.txt"), "/etc/hostname"});
  // The whole list is checked before the first move, so one bad path fails the call and leaves no
  // half-done work.
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().text(), "Can't change a path that isn't in the index: /etc/hostname");
  EXPECT_TRUE(std::filesystem::exists(root() / "a.txt"));

  // A share address has no trash, even when the index holds it.
  add_row("//server/share/a.txt");
  EXPECT_EQ(trash_paths(*state_, {"//server/share/a.txt"}).error().text(),
            "Network folders have no trash, so deleting would be permanent — Sorvik won't do it: //server/share/a.txt");

  // A folder that holds a registered folder.
  ASSERT_TRUE(db::insert_folder(*state_->db, at("dir/inner")));
  // The path dir is indexed and exists. What stops it is the registered folder below it, which
  // would vanish along with it.
  EXPECT_EQ(trash_paths(*state_, {at("dir")}).error().text(),
            "A folder registered in Sorvik is inside this one, so it can't be deleted here — remove it from the list "
            "first: " +
                at("dir/inner"));
  EXPECT_TRUE(std::filesystem::exists(root() / "dir"));
}

TEST_F(Trash, AVanishedItemIsReportedGoneAndGetsNoRecord) {
  // The row of c.txt stays, so the path passes the checks up front and the loss only shows when
  // its turn comes. From then on a failure concerns one item, and a.txt is still moved.
  std::filesystem::remove(root() / "c.txt");
  auto r = trash_ok({at("a.txt"), at("c.txt")});
  EXPECT_EQ(r.moved, std::vector<std::string>{at("a.txt")});
  ASSERT_EQ(r.failed.size(), 1u);
  EXPECT_EQ(r.failed[0], (std::pair<std::string, std::string>{at("c.txt"), "The file no longer exists"}));
  EXPECT_EQ(r.restore.size(), 1u);
}

TEST_F(Trash, RestoreBringsItemsBackIntoPlaceAndIntoTheIndex) {
  // The file goes first and its folder second, so the folder in the trash no longer holds b.txt.
  // Each needs its own restore.
  auto file = trash_ok({at("dir/inner/b.txt")});
  auto folder = trash_ok({at("dir")});
  // Folder first, whatever the order of the ids.
  auto r = restore_from_trash(*state_, {file.restore[0], folder.restore[0]});
  ASSERT_TRUE(r) << r.error().text();
  // The ids come back in the order of the work, not of the request: dir/inner must be back before
  // b.txt can return to it.
  EXPECT_EQ(r->restored, (std::vector<std::uint64_t>{folder.restore[0], file.restore[0]}));
  EXPECT_TRUE(r->failed.empty());
  EXPECT_EQ(read_file(root() / "dir" / "inner" / "b.txt"), "beta");
  EXPECT_TRUE(has_row(at("dir")));
  EXPECT_TRUE(has_row(at("dir/inner/b.txt")));
  // A restore also removes the info file, or the trash would list an item that is no longer there.
  EXPECT_FALSE(std::filesystem::exists(trash() / "info" / "dir.trashinfo"));
  // The records are used up.
  auto again = restore_from_trash(*state_, {folder.restore[0]});
  ASSERT_TRUE(again);
  // The raw string needs the delimiter x because the message ends in a parenthesis followed by a
  // quote, which would close a plain raw string early.
  EXPECT_EQ(restore_result_json(*again).dump(),
            R"x({"restored":[],"failed":[[")x" + std::to_string(folder.restore[0]) +
                R"x(","No restore record (app restarted or already restored)"]]})x");
}

TEST_F(Trash, RestoreNeverReplacesWhatTookThePlace) {
  auto r = trash_ok({at("a.txt")});
  write_file(root() / "a.txt", "new file");
  auto back = restore_from_trash(*state_, r.restore);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->failed.size(), 1u);
  EXPECT_EQ(back->failed[0].second, "Something already exists at the original location");
  EXPECT_EQ(read_file(root() / "a.txt"), "new file");
  // The refused item must stay in the trash untouched, since it is then the only copy of the old
  // content.
  EXPECT_EQ(read_file(trash() / "files" / "a.txt"), "alpha");
  // The record stays: once the place is free the same id works.
  std::filesystem::remove(root() / "a.txt");
  back = restore_from_trash(*state_, r.restore);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->restored, r.restore);
  EXPECT_EQ(read_file(root() / "a.txt"), "alpha");
}

TEST_F(Trash, RestoreRefusesPlacesOutsideTheRegisteredFolders) {
  // Both items are trashed while the folders are still in order. The first is kept for the second
  // half of the test.
  auto a = trash_ok({at("a.txt")});
  auto c = trash_ok({at("dir/inner/b.txt")});
  // The folder above the original place now leads outside.
  std::filesystem::create_directories(dir_ / "outside");
  std::filesystem::remove_all(root() / "dir");
  // The original path still reads as lying below the root, but its parent dir is now a link to a
  // folder beside it. Comparing path text alone would let the restore through.
  std::filesystem::create_symlink(dir_ / "outside", root() / "dir");
  auto r = restore_from_trash(*state_, c.restore);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->failed.size(), 1u);
  EXPECT_EQ(r->failed[0].second, "That path leads outside the indexed folder");
  // Restoring creates missing parent folders, so this shows that the refusal comes before an inner
  // folder is made through the link.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "outside" / "inner"));
  // Once the folder is no longer registered nothing goes back there.
  ASSERT_TRUE(state_->db->writer()->exec("DELETE FROM folders"));
  r = restore_from_trash(*state_, a.restore);
  ASSERT_TRUE(r);
  // With no folder registered, the same kind of record that was valid before is refused, because
  // the place is checked at restore time and not only when the item was trashed.
  EXPECT_EQ(r->failed[0].second, "Not under an indexed folder");
  EXPECT_FALSE(std::filesystem::exists(root() / "a.txt"));
}

TEST_F(Trash, RestoreFindsTheItemByTheTrashListingWhenItsInfoFileMoved) {
  auto r = trash_ok({at("a.txt")});
  // Another program renamed our info and item (as after its own restore and trash).
  std::filesystem::rename(trash() / "info" / "a.txt.trashinfo", trash() / "info" / "a.txt.9.trashinfo");
  // Item and info are renamed together so that they still match. The Path line inside the info
  // file still names the original place, which lets the listing find the item although the
  // recorded info path is gone.
  std::filesystem::rename(trash() / "files" / "a.txt", trash() / "files" / "a.txt.9");
  auto back = restore_from_trash(*state_, r.restore);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->restored, r.restore);
  EXPECT_EQ(read_file(root() / "a.txt"), "alpha");
  // Emptied meanwhile: not found, the record stays.
  auto b = trash_ok({at("c.txt")});
  // With the whole trash removed, both the recorded info path and the search through the listing
  // come up empty.
  std::filesystem::remove_all(trash());
  back = restore_from_trash(*state_, b.restore);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->failed[0].second, "Not found in the trash (emptied or already restored)");
}

TEST(RestoreRecordsLimit, TheOldestRecordGoesPastTheLimit) {
  RestoreRecords records;
  const auto first = records.add({"/a", "", 1});
  // With the first record this makes kLimit + 1 additions, one too many, so exactly the oldest has
  // to go. The id first + 1 is the next oldest and must survive.
  for (std::size_t i = 0; i < RestoreRecords::kLimit; ++i) records.add({"/b", "", 1});
  EXPECT_EQ(records.size(), RestoreRecords::kLimit);
  EXPECT_FALSE(records.get(first));
  EXPECT_TRUE(records.get(first + 1));
}

TEST(VolumeTrash, ItemsOnAnotherVolumeGoToThatVolumesOwnTrash) {
  // The home trash is pointed at a temporary folder, so an item that wrongly went there would not
  // touch the real one.
  TempDir home;
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  const std::filesystem::path shm = "/dev/shm";
  struct stat a {};
  struct stat b {};
  // The test needs /dev/shm to be writable and on another device than the home trash. On one
  // shared device the item would belong in the home trash and the check would mean nothing.
  if (::stat(shm.c_str(), &a) != 0 || ::stat(home.path().c_str(), &b) != 0 || a.st_dev == b.st_dev ||
      ::access(shm.c_str(), W_OK) != 0) {
    GTEST_SKIP() << "no second writable volume";
  }
  const auto own = shm / (".Trash-" + std::to_string(::getuid()));
  // The user may already have a trash on this volume, so its earlier presence decides whether the
  // folder is removed at the end.
  const bool had_trash = std::filesystem::exists(own);
  // The process id in the name keeps test runs at the same time from using each other's file.
  const auto item = shm / ("sorvik-trash-test-" + std::to_string(::getpid()) + ".txt");
  write_file(item, "volume");
  auto moved = trash::move_to_trash(item, 1'700'000'000);
  ASSERT_TRUE(moved) << moved.error().text();
  // The item lies at own/files/name, so the trash folder is two levels up.
  EXPECT_EQ(moved->item_path.parent_path().parent_path(), own);
  const std::string info = read_file(moved->info_path);
  // In a volume's own trash the path is written relative to the top of the volume, so only the
  // file name is left here. The home trash stores the full path instead.
  EXPECT_NE(info.find("\nPath=" + item.filename().string() + "\n"), std::string::npos) << info;  // relative
  auto where = trash::trash_dir_of_info(moved->info_path);
  ASSERT_TRUE(where);
  // The trash folder worked out from the info path supplies the volume's top, which turns the
  // relative name back into the full original path.
  EXPECT_EQ(trash::parse_trashinfo(info, *where)->original_path, item.string());
  std::filesystem::remove(moved->item_path);
  std::filesystem::remove(moved->info_path);
  // The item and its info file are removed in any case, but the trash folder only if this test
  // caused it to be made.
  if (!had_trash) std::filesystem::remove_all(own);
}

}  // namespace
}  // namespace sorvik::fileops::test
