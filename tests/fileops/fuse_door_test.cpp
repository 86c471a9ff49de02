// Rename, trash and restore entered where the page enters (the dispatcher, the page's JSON),
// after "add_folder", on the FUSE file systems that refuse RENAME_NOREPLACE: a loop-mounted
// ntfs-3g image (a dual-boot user's Windows drive) and an answering sshfs share. Files and
// folders move, the index follows, and a name already taken (also one that differs only in
// case) is refused with both items intact.
#include "fuse_doors.h"
#include "platform/bounded_io/bounded_io.h"

namespace sorvik::fileops::test {
namespace {

TEST_F(FuseDoors, Ntfs3gVolumeRenamesTrashesAndRestoresWithoutReplacing) {
  if (!mount(Fs::Ntfs)) GTEST_SKIP() << skip_reason_;
  add_f();
  rename_and_undo(true);

  // The volume's own trash takes a file and a folder, and the undo brings both back.
  const fs::path trash = root_ / ".Trash-0" / "files";
  Reply moved = call("trash_paths", {{"paths", {in_f("one.txt"), in_f("sub")}}});
  ASSERT_TRUE(moved.ok) << moved.value.dump();
  EXPECT_EQ(moved.value["moved"], OJson({in_f("one.txt"), in_f("sub")}));
  EXPECT_EQ(read_file(trash / "one.txt"), "1");
  EXPECT_EQ(read_file(trash / "sub/inner.txt"), "i");
  EXPECT_FALSE(has_row(in_f("sub/inner.txt")));
  EXPECT_EQ(found("inner.txt"), std::set<std::string>{});
  Reply restored = call("restore_from_trash", {{"ids", moved.value["restore"]}});
  ASSERT_TRUE(restored.ok) << restored.value.dump();
  EXPECT_EQ(restored.value["failed"], OJson::array());
  EXPECT_EQ(read_file(f() / "one.txt"), "1");
  EXPECT_EQ(found("inner.txt"), std::set<std::string>{in_f("sub/inner.txt")});

  // A name the trash holds already (an item without its info file) stays as it is.
  write_file(trash / "two.txt", "old");
  moved = call("trash_paths", {{"paths", {in_f("two.txt")}}});
  ASSERT_TRUE(moved.ok) << moved.value.dump();
  EXPECT_EQ(moved.value["moved"], OJson({in_f("two.txt")}));
  EXPECT_EQ(read_file(trash / "two.txt"), "old");
  EXPECT_EQ(read_file(trash / "two.txt.2"), "2");
  restored = call("restore_from_trash", {{"ids", moved.value["restore"]}});
  ASSERT_TRUE(restored.ok) << restored.value.dump();
  EXPECT_EQ(read_file(f() / "two.txt"), "2");
  EXPECT_EQ(read_file(trash / "two.txt"), "old");

  // What took the original places meanwhile stays, and so do the trashed items.
  moved = call("trash_paths", {{"paths", {in_f("report.txt"), in_f("other")}}});
  ASSERT_TRUE(moved.ok) << moved.value.dump();
  write_file(f() / "report.txt", "new");
  write_file(f() / "other/new.txt", "new");
  restored = call("restore_from_trash", {{"ids", moved.value["restore"]}});
  ASSERT_TRUE(restored.ok) << restored.value.dump();
  const std::string exists = "Something already exists at the original location";
  EXPECT_EQ(restored.value["failed"],
            OJson::array({OJson::array({in_f("report.txt"), exists}), OJson::array({in_f("other"), exists})}));
  EXPECT_EQ(read_file(f() / "report.txt"), "new");
  EXPECT_EQ(read_file(trash / "report.txt"), "r");
  EXPECT_EQ(read_file(trash / "other/x.txt"), "x");
  EXPECT_FALSE(fs::exists(f() / "other/x.txt"));
}

TEST_F(FuseDoors, SshfsShareRenamesWithoutReplacingAndKeepsItsFilesOutOfATrash) {
  if (!mount(Fs::Share)) GTEST_SKIP() << skip_reason_;
  add_f();
  rename_and_undo(false);
  // A folder of a share is not in the index, so the page never offers to rename it; below that
  // check, rename takes the road of the share's file-call helper, where the folder moves the
  // same way and is never put over another.
  EXPECT_EQ(call("rename_path", {{"path", in_f("sub")}, {"newName", "sub2"}}).value,
            "Can't change a path that isn't in the index: " + in_f("sub"));
  ASSERT_TRUE(bounded_io::goes_through_helper(in_f("sub")));
  EXPECT_EQ(bounded_io::rename_path(in_f("sub"), in_f("other"), false), EEXIST);
  EXPECT_EQ(bounded_io::rename_path(in_f("sub"), in_f("empty"), false), EEXIST);
  EXPECT_EQ(bounded_io::rename_path(in_f("sub"), in_f("Sub"), false), 0);
  EXPECT_EQ(read_file(f() / "Sub/inner.txt"), "i");
  EXPECT_EQ(read_file(f() / "other/x.txt"), "x");
  EXPECT_TRUE(fs::is_empty(f() / "empty"));
  // A share has no trash: the move would be a deletion, so it is refused and nothing moves.
  const Reply r = call("trash_paths", {{"paths", {in_f("two.txt")}}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value,
            "Network folders have no trash, so deleting would be permanent — Sorvik won't do it: " + in_f("two.txt"));
  EXPECT_EQ(read_file(f() / "two.txt"), "2");
}

}  // namespace
}  // namespace sorvik::fileops::test
