// Rename on disk, in both indexes and in the open counts, under the name rules, never over an
// existing item.
#include <gtest/gtest.h>

#include "fileops/open_path.h"
#include "fileops/rename.h"
#include "fileops_fixture.h"

namespace sorvik::fileops::test {
namespace {

// Each test starts with two files side by side, for name collisions, and a file two folders deep,
// for renames that must carry the rows below a folder along.
class Rename : public FileOpsTest {
 protected:
  void SetUp() override {
    FileOpsTest::SetUp();
    write_file(root() / "a.txt", "alpha");
    write_file(root() / "b.txt", "beta");
    std::filesystem::create_directories(root() / "dir" / "inner");
    write_file(root() / "dir" / "inner" / "c.txt", "gamma");
    // Indexing comes last so that the files above already have their rows when a test starts.
    index_root();
  }
};

// Outer spaces are trimmed before the checks, so "a " passes as "a" while "a." is refused. Device
// names are matched without regard to case on the part before the dot: "nul.txt" and "Lpt9.doc"
// fail, but "console.txt", "com10" and "lpt.txt" are ordinary names. Length is not counted in
// UTF-8 bytes: 255 Korean letters take 765 bytes and pass, while 256 Latin letters don't.
TEST(RenameRules, NamesTheWindowsRulesAllowAndTheRestRefused) {
  struct Case {
    std::string raw;
    std::optional<std::string> name;
  } cases[] = {
      {"  report.txt  ", "report.txt"},
      {"a ", "a"},
      {"console.txt", "console.txt"},
      {"com10", "com10"},
      {"lpt.txt", "lpt.txt"},
      {std::string(255, 'x'), std::string(255, 'x')},
      {[] { std::string s; for (int i = 0; i < 255; ++i) s += "한"; return s; }(),
       [] { std::string s; for (int i = 0; i < 255; ++i) s += "한"; return s; }()},
      {std::string(256, 'x'), std::nullopt},
      {"   ", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"a.", std::nullopt},
      {"CON", std::nullopt},
      {"nul.txt", std::nullopt},
      {"Lpt9.doc", std::nullopt},
      {"a/b", std::nullopt},
      {"a\\b", std::nullopt},
      {"a\tb", std::nullopt},
      {"a\nb", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"what?", std::nullopt},
      {"x\"y", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = checked_new_name(c.raw);
    // A refusal becomes nullopt, so one comparison covers both allowed and refused names.
    EXPECT_EQ(r ? std::optional<std::string>(*r) : std::nullopt, c.name) << c.raw;
  }
  // The next check compares the message word for word, so the language is set first.
  exchange_ui_language(1);
  EXPECT_EQ(checked_new_name("a:b").error().text(),
            "That name isn't allowed (no / \\ : * ? \" < > | or trailing space/period)");
}

TEST_F(Rename, RenamesOnDiskInTheIndexAndInTheOpenCounts) {
  // One recorded open gives the old path a count of 1, which the rename has to carry over.
  record_run_history(state_->db.get(), at("a.txt"));
  auto r = rename_path(*state_, at("a.txt"), "  renamed.txt ");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, at("renamed.txt"));
  EXPECT_EQ(read_file(root() / "renamed.txt"), "alpha");
  EXPECT_FALSE(std::filesystem::exists(root() / "a.txt"));
  EXPECT_FALSE(has_row(at("a.txt")));
  EXPECT_TRUE(has_row(at("renamed.txt")));
  // Zero here and 1 under the new name show that the count is moved, not copied.
  EXPECT_EQ(run_count(at("a.txt")), 0);
  EXPECT_EQ(run_count(at("renamed.txt")), 1);
  // The page's undo: the new path and the old name.
  ASSERT_TRUE(rename_path(*state_, *r, "a.txt"));
  EXPECT_TRUE(has_row(at("a.txt")));
  EXPECT_EQ(run_count(at("a.txt")), 1);
}

TEST_F(Rename, AFolderTakesItsContentsAlong) {
  record_run_history(state_->db.get(), at("dir/inner/c.txt"));
  auto r = rename_path(*state_, at("dir"), "moved");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(has_row(at("moved")));
  // Rows below the folder get the new prefix, so dir/inner/c.txt becomes moved/inner/c.txt, and
  // the open count follows.
  EXPECT_TRUE(has_row(at("moved/inner/c.txt")));
  EXPECT_FALSE(has_row(at("dir/inner/c.txt")));
  EXPECT_EQ(run_count(at("moved/inner/c.txt")), 1);
}

TEST_F(Rename, RefusesWithoutTouchingAnything) {
  auto taken = rename_path(*state_, at("a.txt"), "b.txt");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(), "Something with that name already exists: b.txt");
  // Both contents are checked because an overwriting rename would leave "alpha" in b.txt and no
  // a.txt.
  EXPECT_EQ(read_file(root() / "b.txt"), "beta");
  EXPECT_EQ(read_file(root() / "a.txt"), "alpha");

  // Renaming to the current name succeeds and returns the same path, though an item of that name
  // plainly exists.
  auto same = rename_path(*state_, at("a.txt"), "a.txt");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, at("a.txt"));

  EXPECT_EQ(rename_path(*state_, "/etc/hostname", "x").error().text(),
            "Can't change a path that isn't in the index: /etc/hostname");

  // Renaming dir would leave the registered path dir/inner pointing at nothing, so the error names
  // that folder.
  ASSERT_TRUE(db::insert_folder(*state_->db, at("dir/inner")));
  EXPECT_EQ(rename_path(*state_, at("dir"), "other").error().text(),
            "A folder registered in Sorvik is inside this one, so it can't be renamed here — remove it from the list "
            "first: " +
                at("dir/inner"));
  EXPECT_TRUE(std::filesystem::exists(root() / "dir"));

  // The root needs a row of its own here, or the call would stop at the index check and never
  // reach the refusal for drives.
  add_row("/");
  EXPECT_EQ(rename_path(*state_, "/", "x").error().text(), "Can't rename a drive");
}

// On a file system that tells case apart, a name that differs only in case is another name, and
// two links of one file are two items of the folder: a rename onto either is refused, where a
// plain rename would do nothing and the index would lose the old name.
TEST_F(Rename, AnotherLinkOfTheSameFileIsAnotherName) {
  std::filesystem::create_hard_link(root() / "a.txt", root() / "A.txt");
  std::filesystem::create_hard_link(root() / "b.txt", root() / "bee.txt");
  // The links were made after the fixture had indexed the folder, so it is indexed again.
  index_root();
  // The first pair differs only in case, the second in the whole name. In both, the two names lead
  // to one file, so comparing file identity alone would wrongly take them for the same item.
  const std::pair<const char*, const char*> cases[] = {{"a.txt", "A.txt"}, {"b.txt", "bee.txt"}};
  for (const auto& [from, to] : cases) {
    auto r = rename_path(*state_, at(from), to);
    ASSERT_FALSE(r) << from;
    EXPECT_EQ(r.error().text(), std::string("Something with that name already exists: ") + to);
    EXPECT_TRUE(std::filesystem::exists(root() / from));
    EXPECT_TRUE(std::filesystem::exists(root() / to));
    EXPECT_TRUE(has_row(at(from)));
  }
}

TEST_F(Rename, AVanishedItemFailsWithTheSystemText) {
  // Only the file goes, its row stays. The rename therefore passes the index check and fails in
  // the system call, whose error 2 means no such file.
  std::filesystem::remove(root() / "a.txt");
  auto r = rename_path(*state_, at("a.txt"), "z.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Couldn't rename: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace sorvik::fileops::test
