// Private files of the user: the data folder's checks (a link, another user's folder, a folder
// others can change, a parent that lets others replace it), the tightening of what an older
// start left, and writes that never follow a link. Another user is a real uid (nobody) in a
// forked child.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "core/language.h"
#include "core/log.h"
#include "core/private_files.h"
#include "support/testing.h"

namespace sorvik {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

using sorvik::testing::errno_as_nobody;
using sorvik::testing::kNobody;
using sorvik::testing::mode_of;

// Gives 0 when the open succeeds and the errno of the open otherwise, so one number can stand for
// either outcome. The kernel checks the uid of the calling process, so the same function answers
// for the user or, run through errno_as_nobody, for nobody.
int read_errno(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

class PrivateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    exchange_ui_language(1);  // the English texts
    // Other users must be able to pass through the root. Otherwise an EACCES seen by nobody could
    // come from this folder and would prove nothing about the modes under test.
    fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  }
  void TearDown() override { exchange_ui_language(0); }
  TempDir root_;  // 0755: only the modes Sorvik sets keep the other user out
};

TEST_F(PrivateFiles, ANewDataFolderAndItsNewParentsAreTheUsersAlone) {
  const fs::path data = root_ / "home/.local/share/app.sorvik";
  fs::create_directories(root_ / "home");
  // This makes 0711, which differs from the 0700 given to new folders, so a change to the existing
  // folder would show below.
  fs::permissions(root_ / "home", fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  // With a mask of 0 no permission bits are stripped at creation, so the 0700 and 0600 expected
  // below cannot be owed to the caller's umask.
  const mode_t old_mask = ::umask(0);  // a permissive umask changes nothing
  ASSERT_TRUE(private_files::hold_data_folder(data));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(root_ / "home"), 0711u) << "an existing folder is left as it is";
  for (const auto& created : {root_ / "home/.local", root_ / "home/.local/share", data}) {
    EXPECT_EQ(mode_of(created), 0700u) << created;
  }
  ASSERT_TRUE(private_files::write_private_file(data / "settings.json", "{}"));
  EXPECT_EQ(mode_of(data / "settings.json"), 0600u);
  // For nobody the path already ends at home/.local, the first folder with 0700. The file's own
  // 0600 is therefore checked separately above.
  EXPECT_EQ(errno_as_nobody([&] { return read_errno(data / "settings.json"); }), EACCES);
}

TEST_F(PrivateFiles, WhatAnOlderStartLeftIsTightened) {
  const fs::path data = root_ / "app.sorvik";
  fs::create_directories(data / "names");
  write_file(data / "sorvik.db", "x");
  write_file(data / "names/1.names", "x");
  // 0777 without 0020 and 0002 gives 0755. The data folder itself must not be writable by others
  // here, since that is refused and not tightened; the group-writable subfolder is still accepted.
  fs::permissions(data, fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);  // 0755
  fs::permissions(data / "names", fs::perms::all & ~fs::perms::others_write);                  // 0775
  fs::permissions(data / "sorvik.db", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  // A link inside is left alone, and so is what it points at.
  write_file(root_ / "elsewhere.txt", "keep");
  // 0704 is neither 0700 nor 0600, so tightening through the link would be visible.
  fs::permissions(root_ / "elsewhere.txt", fs::perms::owner_all | fs::perms::others_read);
  fs::create_symlink(root_ / "elsewhere.txt", data / "link");
  // The baseline for the last check: nobody can read the file now, so the later EACCES must come
  // from the tightening.
  EXPECT_EQ(errno_as_nobody([&] { return read_errno(data / "sorvik.db"); }), 0) << "readable before";

  ASSERT_TRUE(private_files::hold_data_folder(data));
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "names"), 0700u);
  EXPECT_EQ(mode_of(data / "sorvik.db"), 0600u);
  EXPECT_EQ(mode_of(data / "names/1.names"), 0600u);
  EXPECT_EQ(mode_of(root_ / "elsewhere.txt"), 0704u);
  EXPECT_EQ(errno_as_nobody([&] { return read_errno(data / "sorvik.db"); }), EACCES);
}

// Each case builds one layout under a fresh base and returns the path to hand over. The refusal is
// recognised by a piece of its English text, which is why SetUp picks the language.
TEST_F(PrivateFiles, AFolderThatIsNotTheUsersOwnIsRefused) {
  struct Case {
    std::string what;
    std::function<fs::path(const fs::path& base)> make;  // returns the data folder
    std::string says;
  };
  const Case cases[] = {
      {"writable by others",
       [](const fs::path& b) {
         fs::create_directories(b / "app.sorvik");
         fs::permissions(b / "app.sorvik", fs::perms::all);
         return b / "app.sorvik";
       },
       "Other users can change the folder"},
      {"writable by another group",
       [](const fs::path& b) {
         fs::create_directories(b / "app.sorvik");
         // Giving the folder to a group the caller is not in needs privilege, as do the changes of
         // owner below; without it these expectations fail.
         EXPECT_EQ(::chown((b / "app.sorvik").c_str(), ::geteuid(), kNobody), 0);
         // 0770 leaves others with nothing, so only the write bit of the foreign group can cause
         // the refusal.
         fs::permissions(b / "app.sorvik", fs::perms::owner_all | fs::perms::group_all);
         return b / "app.sorvik";
       },
       "Other users can change the folder"},
      {"another user's",
       [](const fs::path& b) {
         fs::create_directories(b / "app.sorvik");
         // The mode is already the wanted 0700, which leaves the owner as the only reason to
         // refuse.
         fs::permissions(b / "app.sorvik", fs::perms::owner_all);
         EXPECT_EQ(::chown((b / "app.sorvik").c_str(), kNobody, kNobody), 0);
         return b / "app.sorvik";
       },
       "belongs to another user"},
      {"a link to another user's folder",
       [](const fs::path& b) {
         fs::create_directories(b / "theirs");
         EXPECT_EQ(::chown((b / "theirs").c_str(), kNobody, kNobody), 0);
         // The target belongs to another user as well, but the expected text names the link: the
         // path itself is judged, not what it leads to.
         fs::create_symlink(b / "theirs", b / "app.sorvik");
         return b / "app.sorvik";
       },
       "is a symbolic link"},
      {"a file",
       [](const fs::path& b) {
         write_file(b / "app.sorvik", "");
         return b / "app.sorvik";
       },
       "is not a folder"},
      {"in a folder others may write without the sticky bit",
       [](const fs::path& b) {
         fs::create_directories(b / "open");
         fs::permissions(b / "open", fs::perms::all);
         // The returned folder does not exist yet. The refusal has to come from its parent, where
         // anyone with write access could rename or replace the entry.
         return b / "open/app.sorvik";
       },
       "Other users can change the folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir base;
    const fs::path data = c.make(base.path());
    const auto ready = private_files::hold_data_folder(data);
    ASSERT_FALSE(ready);
    EXPECT_NE(ready.error().text().find(c.says), std::string::npos) << ready.error().text();
    // A refused folder must not receive a log. When the data path is a plain file, fs::exists
    // gives false for a path beneath it and does not throw.
    EXPECT_FALSE(fs::exists(data / "crash.log"));
  }
  // A sticky folder that others may write (as /tmp) cannot have its entries replaced by them.
  TempDir base;
  fs::create_directories(base / "shared");
  // Mode 1777 differs from the refused "open" parent only by the sticky bit, so this pair pins
  // down what that bit decides.
  fs::permissions(base / "shared", fs::perms::all | fs::perms::sticky_bit);
  EXPECT_TRUE(private_files::hold_data_folder(base / "shared/app.sorvik"));
}

TEST_F(PrivateFiles, WritesNeverFollowALink) {
  const fs::path data = root_ / "app.sorvik";
  ASSERT_TRUE(private_files::hold_data_folder(data));
  write_file(root_ / "victim", "keep");
  // The link sits at lang.tmp while the write below names lang, so the expected failure depends on
  // the write going through that temporary name.
  fs::create_symlink(root_ / "victim", data / "lang.tmp");
  fs::create_symlink(root_ / "victim", data / "crash.log");
  EXPECT_FALSE(private_files::write_private_file(data / "lang", "en"));
  // No result is checked here. The unchanged victim and the link still being in place show that
  // the log line neither went through the link nor replaced it.
  append_log(data, "startup", "9.34.5");
  EXPECT_EQ(read_file(root_ / "victim"), "keep");
  EXPECT_TRUE(fs::is_symlink(data / "crash.log"));
}

}  // namespace
}  // namespace sorvik
