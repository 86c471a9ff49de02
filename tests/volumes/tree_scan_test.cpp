// The one-pass scan of other file systems on a real folder tree: the listing equals the tree,
// links are listed and never followed, dot names and skipped folders follow the switches, and
// the walk stays on its volume (a loop-mounted ext4 image inside the tree, where mounting works).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "image_fixture.h"
#include "volumes/volumes.h"

namespace sorvik::volumes {
namespace {

namespace fs = std::filesystem;
using testing::Rows;

// Each test gets a fresh tree built by SetUp. rows() derives the expected listing from the disk
// with lstat and scan() gets the actual one from the scanner, both in the same row form, so a test
// can compare them as sets.
class TreeScan : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trailing slash lets rows() and the tests form full paths by plain concatenation.
    root_ = dir_.path().string() + "/";
    file("a.txt", "hello");
    file("docs/한글 이름.txt", "xyz");
    file(".hidden/inner", "1");
    file("node_modules/x.js", "22");
    file("deep/" + deep_ + "/end", "333");
    fs::create_directories(dir_.path() / "empty");
    fs::create_symlink(dir_.path() / "docs", dir_.path() / "link-to-docs");
    // A scan that followed this link would leave the tree and list entries from outside it.
    fs::create_symlink("/etc", dir_.path() / "link-out");
  }
  void file(const std::string& rel, const std::string& content) {
    fs::create_directories((dir_.path() / rel).parent_path());
    sorvik::testing::write_file(dir_.path() / rel, content);
  }
  Rows rows(const std::vector<std::string>& paths) const {
    Rows out;
    for (const auto& p : paths) {
      struct stat st {};
      // lstat describes a link itself, so it counts as a file whose size is the length of its
      // target text.
      EXPECT_EQ(::lstat((dir_.path() / p).c_str(), &st), 0) << p;
      const bool d = S_ISDIR(st.st_mode);
      // Folders are expected with size and time zero, so changes to a folder's own timestamp can't
      // make a comparison fail.
      out.emplace(root_ + p, d, d ? 0 : static_cast<std::uint64_t>(st.st_size), d ? 0 : st.st_mtime);
    }
    return out;
  }
  Rows scan(bool skip_hidden, bool include_all) const {
    ScanOptions o;
    o.skip_hidden = skip_hidden;
    o.include_all = include_all;
    auto store = scan_tree_folder(dir_.path().string(), root_, o);
    EXPECT_TRUE(store);
    return store ? testing::rows_of(testing::entries_of(*store)) : Rows{};
  }

  sorvik::testing::TempDir dir_;
  std::string root_;
  // Thirty nested names, "level0/level1/.../level29". Members are initialized before SetUp runs,
  // which already needs this path.
  std::string deep_ = [] {
    std::string d;
    for (int i = 0; i < 30; ++i) d += (i ? "/" : "") + std::string("level") + std::to_string(i);
    return d;
  }();
};

TEST_F(TreeScan, ListingEqualsTheTreeAndLinksAreNotFollowed) {
  std::vector<std::string> paths = {"a.txt", "docs", "docs/한글 이름.txt", ".hidden", ".hidden/inner", "deep",
                                    "empty", "link-to-docs", "link-out", "deep/" + deep_, "deep/" + deep_ + "/end"};
  std::string d = "deep";
  // Adds the 29 folders between "deep" and the deepest one, from deep/level0 down to the one
  // ending in level28; level29 is already in the list. node_modules is absent because include_all
  // is off.
  for (int i = 0; i < 29; ++i) paths.push_back(d += "/level" + std::to_string(i));
  EXPECT_EQ(scan(false, false), rows(paths));

  // Dot names stored but not listed; links are files.
  auto store = scan_tree_folder(dir_.path().string(), root_, {});
  ASSERT_TRUE(store);
  for (std::uint32_t i = 0; i < store->count(); ++i) {
    const auto name = names::entry_name(*store, i);
    // The store keeps dot names but leaves their ENTRY_LISTED bit clear, so the flag has to mirror
    // the first character of the name.
    EXPECT_EQ((store->flags[i] & names::ENTRY_LISTED) != 0, name.front() != '.') << name;
    if (name.starts_with("link")) {
      EXPECT_FALSE(store->is_dir(i));
    }
  }
}

TEST_F(TreeScan, HiddenAndSkippedFoldersFollowTheSwitches) {
  const Rows all = scan(false, true);
  EXPECT_TRUE(all.contains(*rows({"node_modules/x.js"}).begin()));
  const Rows skip = scan(true, false);
  for (const auto& [p, d, s, m] : skip) {
    // This searches the whole path, root included, so it relies on the temporary folder having no
    // dot component.
    EXPECT_EQ(p.find("/."), std::string::npos) << p;
    EXPECT_EQ(p.find("node_modules"), std::string::npos) << p;
  }
  EXPECT_EQ(skip.size() + 4, all.size());  // .hidden, its file, node_modules, its file
}

TEST_F(TreeScan, StaysOnItsVolume) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a loop image needs root";
  const auto image = (dir_.path() / "ext4.img").string();
  fs::create_directories(dir_.path() / "mnt");
  {
    const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT, 0600);
    // Extends the empty file to 8 MiB without writing data; mkfs needs the size, and -F makes it
    // accept a regular file.
    ASSERT_EQ(::ftruncate(fd, 8 << 20), 0);
    ::close(fd);
  }
  auto mk = sorvik::testing::run_process(testing::find_program("mkfs.ext4"), {"-q", "-F", image});
  ASSERT_EQ(mk.exit_code, 0) << mk.err;
  auto mount = sorvik::testing::run_process(testing::find_program("mount"), {"-o", "loop", image, (dir_.path() / "mnt").string()});
  if (mount.exit_code != 0) GTEST_SKIP() << "loop mount not available here: " << mount.err;
  // Written after mounting, so the file lies on the ext4 volume and not in the folder beneath it.
  sorvik::testing::write_file(dir_.path() / "mnt/inside.txt", "x");
  const Rows got = scan(false, false);
  // Unmounting comes before the checks and before the temporary folder is removed, which would
  // otherwise still contain a live mount.
  sorvik::testing::run_process(testing::find_program("umount"), {(dir_.path() / "mnt").string()});
  EXPECT_TRUE(got.contains({root_ + "mnt", true, 0, 0}));  // the mount point itself is a folder here
  // The slash after "mnt" exempts the mount point itself and catches anything below it, including
  // the lost+found folder mkfs creates.
  for (const auto& [p, d, s, m] : got) EXPECT_EQ(p.find("/mnt/"), std::string::npos) << p;
}

}  // namespace
}  // namespace sorvik::volumes
