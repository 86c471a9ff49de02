// Clean-up of a stale per-user installation on real files.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/stale_install.h"
#include "support/testing.h"

namespace sorvik {
namespace {

namespace fs = std::filesystem;
using sorvik::testing::TempDir;
using sorvik::testing::write_file;

// Real files for a complete leftover: program, uninstaller and two launchers, but no registration
// file. That is the state in which clean-up removes everything, so each test changes just the
// detail it is about. The executable path lies outside install_dir and is never created.
struct Layout {
  TempDir root;
  StaleInstall where;
  Layout() {
    where.install_dir = root / "share/Sorvik";
    where.registration = root / "share/applications/sorvik-uninstall.desktop";
    where.shortcuts = {root / "share/applications/Sorvik.desktop", root / "Desktop/Sorvik.desktop"};
    where.executable = root / "opt/sorvik";
    fs::create_directories(where.install_dir);
    fs::create_directories(root / "share/applications");
    fs::create_directories(root / "Desktop");
    write_file(where.install_dir / "sorvik", "program");
    write_file(where.install_dir / "uninstall", "uninstaller");
    for (const auto& s : where.shortcuts) write_file(s, "[Desktop Entry]\n");
  }
  // symlink_status does not follow links, so a launcher that is a dangling link would still count
  // as present.
  bool has(const fs::path& p) const { return fs::exists(fs::symlink_status(p)); }
  bool untouched() const {
    return has(where.install_dir / "sorvik") && has(where.install_dir / "uninstall") && has(where.shortcuts[0]) &&
           has(where.shortcuts[1]);
  }
};

TEST(StaleInstall, LeftoversWithoutRegistrationAreRemoved) {
  Layout l;
  remove_stale_user_install(l.where);
  EXPECT_FALSE(l.has(l.where.install_dir));
  EXPECT_FALSE(l.has(l.where.shortcuts[0]));
  EXPECT_FALSE(l.has(l.where.shortcuts[1]));
}

TEST(StaleInstall, ConditionsThatLeaveEverything) {
  {
    Layout l;
    l.where.elevated = true;
    remove_stale_user_install(l.where);
    EXPECT_TRUE(l.untouched());
  }
  {
    Layout l;
    l.where.executable = l.where.install_dir / "sorvik";  // running from the installation itself
    remove_stale_user_install(l.where);
    EXPECT_TRUE(l.untouched());
  }
  {
    Layout l;
    // An existing registration marks the installation as still in use, so even its launchers have
    // to stay.
    write_file(l.where.registration, "[Desktop Entry]\n");
    remove_stale_user_install(l.where);
    EXPECT_TRUE(l.untouched());
  }
  {
    Layout l;
    fs::remove(l.where.install_dir / "uninstall");
    // Only the kind of entry changes, not its name, so a check for mere existence would wrongly
    // let the clean-up go ahead.
    fs::create_directory(l.where.install_dir / "uninstall");  // a folder, not the uninstaller
    remove_stale_user_install(l.where);
    EXPECT_TRUE(l.has(l.where.install_dir / "sorvik"));
    EXPECT_TRUE(l.has(l.where.shortcuts[0]));
  }
}

TEST(StaleInstall, PartialLeftovers) {
  {
    // No program file: the uninstaller and the now empty folder go, and both launchers.
    Layout l;
    fs::remove(l.where.install_dir / "sorvik");
    // An unknown executable path does not block the clean-up; only a path known to be the
    // installed program does.
    l.where.executable.reset();
    remove_stale_user_install(l.where);
    EXPECT_FALSE(l.has(l.where.install_dir));
    EXPECT_FALSE(l.has(l.where.shortcuts[0]));
  }
  {
    // Further files keep the folder.
    Layout l;
    write_file(l.where.install_dir / "notes.txt", "mine");
    // A launcher that is already gone must not stop the removal of the other one.
    fs::remove(l.where.shortcuts[1]);
    remove_stale_user_install(l.where);
    EXPECT_TRUE(l.has(l.where.install_dir / "notes.txt"));
    EXPECT_FALSE(l.has(l.where.install_dir / "sorvik"));
    EXPECT_FALSE(l.has(l.where.install_dir / "uninstall"));
    EXPECT_FALSE(l.has(l.where.shortcuts[0]));
  }
  {
    // A program file that cannot be deleted stops everything else.
    Layout l;
    fs::remove(l.where.install_dir / "sorvik");
    // A non-empty folder in the program's place makes a plain, non-recursive delete fail. The
    // uninstaller and launcher surviving shows that the program has to go first, before anything
    // else is touched.
    fs::create_directories(l.where.install_dir / "sorvik" / "busy");
    remove_stale_user_install(l.where);
    EXPECT_TRUE(l.has(l.where.install_dir / "uninstall"));
    EXPECT_TRUE(l.has(l.where.shortcuts[0]));
  }
}

}  // namespace
}  // namespace sorvik
