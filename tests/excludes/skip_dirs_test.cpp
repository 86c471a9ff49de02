// The built-in skip rule: the names of the list and a volume's trash folder, the home trash by its
// place, and which folders of a path count (those below the root).
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "excludes/skip_dirs.h"

namespace sorvik::excludes {
namespace {

class SkipRule : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_ = old;
    ::setenv("XDG_DATA_HOME", "/home/u/.local/share/", 1);  // a trailing "/" changes nothing
  }
  void TearDown() override {
    if (old_) ::setenv("XDG_DATA_HOME", old_->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
  }
  std::optional<std::string> old_;
};

TEST_F(SkipRule, NamesAndTheVolumeTrash) {
  for (const char* name : {".Trash-1000", ".Trash-0", ".Trash", "$RECYCLE.BIN", "node_modules"}) {
    EXPECT_TRUE(is_skip_dir(name)) << name;
  }
  for (const char* name : {".Trash-", ".Trash-10a", ".trash-1000", ".Trash-1000 ", "Trash", "Trash-1000"}) {
    EXPECT_FALSE(is_skip_dir(name)) << name;
  }
}

TEST_F(SkipRule, TheHomeTrashByItsPlace) {
  EXPECT_TRUE(is_skip_folder("/home/u/.local/share", "Trash"));
  EXPECT_TRUE(is_skip_folder("/home/u//.local/share/", "Trash"));
  EXPECT_FALSE(is_skip_folder("/home/v/.local/share", "Trash"));  // not this user's data folder
  EXPECT_FALSE(is_skip_folder("/home/u/.local/share", "trash"));
  EXPECT_FALSE(is_skip_folder("/home/u", "Trash"));
  EXPECT_TRUE(is_skip_folder("/home/u", ".Trash-1000"));
  int asked = 0;
  const auto parent = [&] {
    ++asked;
    return std::string("/home/u/.local/share");
  };
  EXPECT_FALSE(is_skip_folder_lazy("docs", parent));
  EXPECT_TRUE(is_skip_folder_lazy("Trash", parent));
  EXPECT_EQ(asked, 1);  // the parent's path is made only for the home trash's name
}

TEST_F(SkipRule, OnlyFoldersBelowTheRootCount) {
  struct Case {
    const char* root;
    const char* path;
    bool check_last;
    bool skipped;
  } cases[] = {
      {"/", "/home/u/.local/share/Trash/files/a.txt", false, true},
      {"/", "/home/u/.local/share/Trash", true, true},
      {"/", "/home/u/.local/share/Trash", false, false},
      {"/", "/home/u/.local/share/Trash2/files/a.txt", false, false},
      {"/home/u", "/home/u/.local/share/Trash/info/a.txt.trashinfo", false, true},
      {"/home/u/.local/share/Trash", "/home/u/.local/share/Trash/files/a.txt", false, false},
      {"/mnt/d/", "/mnt/d/.Trash-1000/files/a.txt", false, true},
      {"/mnt/d", "/mnt/d/.Trash-1000", true, true},
      {"/mnt/d", "/mnt/d/.Trash/1000/files/a.txt", false, true},
      {"/mnt/d/.Trash-1000", "/mnt/d/.Trash-1000/files/a.txt", false, false},
      {"/mnt/d", "/mnt/d/docs/Trash/a.txt", false, false},
      {"/mnt/d", "/mnt/d/docs/.Trash-1000x/a.txt", false, false},
      {"/mnt/d", "/elsewhere/.Trash-1000/a.txt", false, true},  // not within the root: every folder counts
  };
  for (const auto& c : cases) {
    EXPECT_EQ(in_skip_folder(c.root, c.path, c.check_last), c.skipped)
        << c.root << " " << c.path << " " << c.check_last;
  }
}

}  // namespace
}  // namespace sorvik::excludes
