// The open guard on real folders and a real database: which paths are admitted, ".." never,
// a folder's sibling with a longer name, network mounts, links that lead out, and the
// program-file tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include "fileops/open_guard.h"
#include "fileops_fixture.h"

namespace sorvik::fileops::test {
namespace {

class OpenGuard : public FileOpsTest {
 protected:
  void SetUp() override {
    FileOpsTest::SetUp();
    std::filesystem::create_directories(root() / "sub");
    std::filesystem::create_directories(dir_ / "docs2");
    std::filesystem::create_directories(dir_ / "elsewhere");
    write_file(root() / "sub" / "a.txt", "a");
    write_file(dir_ / "docs2" / "b.txt", "b");
    write_file(dir_ / "elsewhere" / "secret.txt", "s");
    write_file(dir_ / "indexed-alone.txt", "i");
    register_root();
  }

  Status check(const std::string& path) { return ensure_openable(*state_, path, mounts_); }

  MountLister mounts_ = [] { return std::vector<std::string>{"/net/share"}; };
};

TEST_F(OpenGuard, AdmitsRootsAndIndexedPathsAndRefusesEverythingElse) {
  // A documents row outside every root is admitted by the index rule.
  index_root();
  ASSERT_TRUE(db::insert_folder(*state_->db, (dir_ / "other").string()));
  const std::string d = dir_.path().string();
  struct Case {
    std::string path;
    bool admitted;
  } cases[] = {
      {at("sub/a.txt"), true},
      {root().string(), true},                    // the folder itself
      {root().string() + "/", true},              // trailing separator
      {d + "//docs///sub/./a.txt", true},         // repeated separators and "."
      {at("not-there.txt"), true},                // under the folder, whether or not it exists
      {d + "/docs2/b.txt", false},                // sibling whose name begins with the folder's
      {d + "/DOCS/sub/a.txt", false},             // names compared byte for byte
      {at("sub/../../elsewhere/secret.txt"), false},  // ".." is never admitted
      {at("sub/.."), false},
      {"/net/share/x.txt", true},                 // under a connected network mount
      {"/net/shared/x.txt", false},
      {"docs/sub/a.txt", false},                  // relative
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(c.path).has_value(), c.admitted) << c.path;
  }
  EXPECT_EQ(check(d + "/docs2/b.txt").error().text(), "Can't open a path that isn't in the index: " + d + "/docs2/b.txt");
}

TEST_F(OpenGuard, ThePathsOfTheIndexesAreAdmittedOutsideEveryRoot) {
  const std::string alone = (dir_ / "indexed-alone.txt").string();
  EXPECT_FALSE(check(alone));
  // A documents row admits the path although no registered folder holds it.
  add_row(alone);
  EXPECT_TRUE(check(alone));
  EXPECT_TRUE(is_indexed_path(state_->db.get(), alone));
  EXPECT_FALSE(is_indexed_path(state_->db.get(), at("sub/a.txt")));
}

TEST_F(OpenGuard, ListsStopAtTheFirstRefusal) {
  const std::vector<std::string> none;
  EXPECT_TRUE(ensure_all_openable(*state_, none, mounts_));
  const std::vector<std::string> list = {at("sub/a.txt"), "/etc/passwd", "/also/refused"};
  auto r = ensure_all_openable(*state_, list, mounts_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Can't open a path that isn't in the index: /etc/passwd");
}

TEST_F(OpenGuard, LinksAreFollowedBeforeTheyAreAdmitted) {
  std::filesystem::create_symlink(dir_ / "elsewhere" / "secret.txt", root() / "out.txt");
  std::filesystem::create_symlink(dir_ / "elsewhere", root() / "out-dir");
  std::filesystem::create_symlink(root() / "sub" / "a.txt", root() / "in.txt");
  // The text rule admits all three; the resolved places decide.
  EXPECT_TRUE(check(at("out.txt")));
  EXPECT_FALSE(admit_real_path(*state_, at("out.txt"), mounts_));
  EXPECT_FALSE(admit_real_path(*state_, at("out-dir/secret.txt"), mounts_));
  auto in = admit_real_path(*state_, at("in.txt"), mounts_);
  ASSERT_TRUE(in) << in.error().text();
  EXPECT_EQ(*in, at("sub/a.txt"));
  // A missing path comes back as given: the action then fails as for any missing file.
  EXPECT_EQ(admit_real_path(*state_, at("gone.txt"), mounts_).value_or(""), at("gone.txt"));
  const std::vector<std::string> list = {at("in.txt"), at("out.txt")};
  EXPECT_FALSE(admit_real_paths(*state_, list, mounts_));
}

TEST_F(OpenGuard, AFolderRegisteredThroughALinkAdmitsItsRealFiles) {
  // The registered path itself is a link: files resolve below the link's target.
  std::filesystem::create_symlink(dir_ / "elsewhere", dir_ / "linked");
  ASSERT_TRUE(db::insert_folder(*state_->db, (dir_ / "linked").string()));
  auto r = admit_real_path(*state_, (dir_ / "linked" / "secret.txt").string(), mounts_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (dir_ / "elsewhere" / "secret.txt").string());
}

TEST_F(OpenGuard, ServerModeAdmitsWhatTheNasClientTrusts) {
  const std::string remote = "/mnt/nas/share/report.pdf";
  EXPECT_FALSE(check(remote));
  set_remote_path_trust([](const AppState&, std::string_view p) { return p.starts_with("/mnt/nas/"); });
  EXPECT_TRUE(check(remote));
  EXPECT_FALSE(check("/mnt/nas/share/../../etc/passwd"));  // ".." is refused before any rule
  set_remote_path_trust(nullptr);
  EXPECT_FALSE(check(remote));
}

TEST(ProgramFiles, ExtensionTable) {
  struct Case {
    std::string path;
    bool program;
  } cases[] = {
      {"/a/setup.exe", true},   {"/a/SETUP.EXE", true},   {"/a/x.exe. . .", true}, {"/a/lib.library-ms", true},
      {"/a/run.sh/", true},     {"/a/.exe", false},       {"/a/exe", false},       {"/a/x.exe.txt", false},
      {"/a/b/..", false},       {"/a/notes.txt", false},  {"/a/x.desktop", false},
  };
  for (const auto& c : cases) EXPECT_EQ(program_extension(c.path), c.program) << c.path;
}

TEST(ProgramFiles, DesktopEntriesAppImagesAndExecutableFilesCount) {
  TempDir dir;
  write_file(dir / "plain.txt", "x");
  write_file(dir / "tool", "#!/bin/sh\n");
  ::chmod((dir / "tool").c_str(), 0755);
  EXPECT_FALSE(is_program_file((dir / "plain.txt").string()));
  EXPECT_TRUE(is_program_file((dir / "tool").string()));
  EXPECT_TRUE(is_program_file((dir / "launcher.desktop").string()));
  EXPECT_TRUE(is_program_file((dir / "App.AppImage").string()));
  EXPECT_FALSE(is_program_file(dir.path().string()));  // a folder's search bit is no program
}

}  // namespace
}  // namespace sorvik::fileops::test
