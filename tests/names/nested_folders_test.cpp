// Folders registered inside a drive's loaded store: the store answers for such a folder until its
// first job has written the folder's rows (the hand-over), and keeps doing so across a fresh scan
// of the drive and a load of the store from its file.
#include <gtest/gtest.h>

#include "names/registry.h"
#include "support/store_fixture.h"

namespace sorvik::names {
namespace {

using testing::make_store;

NameIndexRef registered(std::int64_t folder, NameStore s) {
  auto index = std::make_shared<NameIndex>(folder, std::move(s), std::nullopt);
  register_name_index(index);
  return index;
}

class NestedFolders : public ::testing::Test {
 protected:
  void TearDown() override { clear_name_indexes(); }
};

TEST_F(NestedFolders, TheStoreAnswersForAFolderUntilItIsHandedOver) {
  auto drive = registered(7, make_store({{"Projects/a.txt"}, {"Users/b.txt"}}, "/mnt/c/"));
  register_nested_folder("/mnt/c/Projects", 8);
  register_nested_folder("/mnt/c/New", 9);  // not in the store: nothing to answer for
  register_nested_folder("/mnt/c/", 7);     // the drive itself: not nested
  EXPECT_EQ(drive->carve_out_list(), (std::vector<std::string>{"/mnt/c/Projects", "/mnt/c/New"}));
  EXPECT_EQ(folders_answered_by_drives(), std::vector<std::int64_t>{8});
  EXPECT_TRUE(is_indexed_file("/mnt/c/Projects/a.txt"));
  EXPECT_FALSE(drive->dirty.load());

  // A fresh scan of the drive keeps what the store answers for and carves the rest out.
  auto fresh = make_store({{"Projects/a.txt"}, {"Users/b.txt"}}, "/mnt/c/");
  const auto kept = carve_nested_out_of(fresh, 7, {{"/mnt/c/Projects", 8}, {"/mnt/c/Users", 10}});
  EXPECT_EQ(kept, (std::vector<NestedFolder>{{"/mnt/c/Projects", 8}}));
  EXPECT_TRUE(find_path(fresh, "/mnt/c/Projects/a.txt", false));
  EXPECT_FALSE(find_path(fresh, "/mnt/c/Users/b.txt", false));

  hand_over_nested_folder(8);
  EXPECT_TRUE(folders_answered_by_drives().empty());
  EXPECT_FALSE(is_indexed_file("/mnt/c/Projects/a.txt"));
  EXPECT_TRUE(drive->dirty.load());
  // Handed over while a fresh copy was compared: the copy's entries are taken out again.
  EXPECT_EQ(drive->carve_handed_over(fresh, kept), 2u);
  EXPECT_FALSE(find_path(fresh, "/mnt/c/Projects/a.txt", false));

  // Registered again (the page's add of a folder it holds): handed over already, it stays so.
  register_nested_folder("/mnt/c/Projects", 8);
  EXPECT_TRUE(folders_answered_by_drives().empty());
}

TEST_F(NestedFolders, RemovingAFolderTheStoreAnswersForEndsThat) {
  registered(7, make_store({{"Projects/a.txt"}}, "/mnt/c/"));
  register_nested_folder("/mnt/c/Projects", 8);
  set_carve_out("/mnt/c/Projects", false);
  EXPECT_TRUE(folders_answered_by_drives().empty());
  EXPECT_TRUE(is_indexed_file("/mnt/c/Projects/a.txt"));  // the drive's file again
}

// A store read from its file: a nested folder it still holds is answered for while the folder's
// first job has not ended (the folder is marked for re-indexing), and is handed over at once when
// it has (the hand-over was not saved before the program ended).
TEST_F(NestedFolders, ALoadedStoreAnswersOnlyForFoldersWhoseFirstJobDidNotEnd) {
  auto drive = registered(7, make_store({{"A/x.txt"}, {"B/y.txt"}, {"C/z.txt"}}, "/mnt/c/"));
  take_up_nested_folders(7, {{"/mnt/c/A", 1}, {"/mnt/c/B", 2}, {"/mnt/c/D", 4}}, {1, 4});
  EXPECT_EQ(drive->carve_out_list(), (std::vector<std::string>{"/mnt/c/A", "/mnt/c/B", "/mnt/c/D"}));
  EXPECT_EQ(folders_answered_by_drives(), std::vector<std::int64_t>{1});
  EXPECT_TRUE(is_indexed_file("/mnt/c/A/x.txt"));
  EXPECT_FALSE(is_indexed_file("/mnt/c/B/y.txt"));
  EXPECT_TRUE(is_indexed_file("/mnt/c/C/z.txt"));
  EXPECT_TRUE(drive->dirty.load());
}

}  // namespace
}  // namespace sorvik::names
