// The mount table of a fixture file and the network path test over it: network and local mounts,
// nested and stacked mounts, escaped names, share addresses, and the cache. The rule of which
// mounts may stall, and where a call lands on real folders and links with a table that names
// some of them as such mounts.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "platform/mounts/mounts.h"
#include "platform/mounts/network_path.h"
#include "platform/mounts/stall_rule.h"
#include "support/testing.h"

namespace sorvik {
namespace {

const std::filesystem::path FIXTURE = std::filesystem::path(SORVIK_FIXTURES) / "mountinfo/basic.mountinfo";

TEST(MountTable, ParsesFieldsAndDecodesEscapes) {
  const auto table = mounts::read_mount_table(FIXTURE);
  ASSERT_EQ(table.size(), 11u);  // the two malformed lines are skipped
  const auto& nfs = table[4];
  EXPECT_EQ(nfs.id, 32);
  EXPECT_EQ(nfs.parent_id, 21);
  EXPECT_EQ(nfs.mount_point, "/srv/nfs");
  EXPECT_EQ(nfs.fs_type, "nfs4");
  EXPECT_EQ(nfs.source, "server:/export");
  EXPECT_EQ(table[5].mount_point, "/media/My Share");
  EXPECT_EQ(table[5].source, "//host/My Share");
  EXPECT_EQ(table[10].mount_point, "/mnt/tab\tname\\x");
  EXPECT_EQ(mounts::decode_mount_escapes("a\\040b\\012c\\9\\04"), "a b\nc\\9\\04");
  EXPECT_TRUE(mounts::read_mount_table("/nonexistent/mountinfo").empty());
}

TEST(MountTable, ReadsThisProcess) {
  const auto table = mounts::read_mount_table();
  ASSERT_FALSE(table.empty());
  const auto root = mounts::find_mount(table, "/");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->mount_point, "/");
}

TEST(NetworkPath, AnswersByTheMountThatHoldsThePath) {
  NetworkPathTest test([] { return mounts::read_mount_table(FIXTURE); });
  const std::pair<const char*, bool> cases[] = {
      {"/home/u/notes.txt", false},
      {"/mnt/nas", true},
      {"/mnt/nas/", true},
      {"/mnt/nas/docs/a.txt", true},
      {"/mnt/nasty/a.txt", false},                // a prefix of text, not of components
      {"/mnt/nas/local disk/a.txt", false},       // a local disk mounted inside the share
      {"/srv/nfs/x", true},
      {"/media/My Share/photo.jpg", true},
      {"/home/u/remote/x", true},
      {"/mnt/stack/x", false},                    // the local file system mounted on top wins
      {"/run/user/1000/gvfs/smb-share:server=h,share=s/x", true},
      {"/mnt/tab\tname\\x/y", true},
      {"/mnt/nas/../home/u", false},
      {"//host/share/folder", true},              // a share address
      {"//", true},
      {"relative/path", false},
      {"", false},
  };
  for (const auto& [path, network] : cases) {
    EXPECT_EQ(test.is_network(path), network) << path;
  }
}

TEST(NetworkPath, CachesPerPathNotPerSpelling) {
  std::atomic<int> reads{0};
  NetworkPathTest test([&] {
    ++reads;
    return mounts::read_mount_table(FIXTURE);
  });
  EXPECT_TRUE(test.is_network("/mnt/nas/docs"));
  EXPECT_TRUE(test.is_network("/mnt/nas/docs/"));
  EXPECT_TRUE(test.is_network("/mnt/nas//docs/./"));
  EXPECT_EQ(reads, 1);
  // A file inside is a key of its own.
  EXPECT_TRUE(test.is_network("/mnt/nas/docs/a.txt"));
  EXPECT_EQ(reads, 2);
  // Share addresses and relative paths need no table and take no room.
  EXPECT_TRUE(test.is_network("//host/share"));
  EXPECT_FALSE(test.is_network("docs/a.txt"));
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(test.cached_count(), 2u);
  EXPECT_EQ(network_path_key("/a//b/./c/"), "/a/b/c");
  EXPECT_EQ(network_path_key("/"), "/");
}

TEST(NetworkPath, UnknownMountIsAskedAgainLater) {
  // An unreadable table (or one without the path's mount) is not cached: a share mounted later
  // is recognised on the next call.
  bool mounted = false;
  NetworkPathTest test([&] {
    if (!mounted) return std::vector<mounts::MountEntry>{};
    return mounts::read_mount_table(FIXTURE);
  });
  EXPECT_FALSE(test.is_network("/mnt/nas/a"));
  EXPECT_EQ(test.cached_count(), 0u);
  mounted = true;
  EXPECT_TRUE(test.is_network("/mnt/nas/a"));
  EXPECT_EQ(test.cached_count(), 1u);
}

TEST(NetworkPath, AChangedMountTableForgetsTheCachedAnswers) {
  // A share mounted on a folder already asked about: the folder's answer follows the new table.
  const auto full = mounts::read_mount_table(FIXTURE);
  std::vector<mounts::MountEntry> table = {full.front()};  // "/" alone
  bool changed = false;
  NetworkPathTest test([&] { return table; }, [&] { return std::exchange(changed, false); });
  EXPECT_FALSE(test.is_network("/mnt/nas/a"));
  table = full;
  EXPECT_FALSE(test.is_network("/mnt/nas/a"));  // nothing said the table changed
  changed = true;
  EXPECT_TRUE(test.is_network("/mnt/nas/a"));
  EXPECT_EQ(test.cached_count(), 1u);
}

TEST(NetworkPath, CacheIsBounded) {
  const auto table = mounts::read_mount_table(FIXTURE);
  NetworkPathTest test([&] { return table; });
  for (std::size_t i = 0; i < NetworkPathTest::CACHE_LIMIT; ++i) test.is_network("/data/" + std::to_string(i));
  EXPECT_EQ(test.cached_count(), NetworkPathTest::CACHE_LIMIT);
  EXPECT_TRUE(test.is_network("/mnt/nas/one-more"));
  EXPECT_EQ(test.cached_count(), 1u);
}

TEST(NetworkPath, ProcessWideTestUsesThisSystemsTable) {
  EXPECT_TRUE(is_network_path("//server/share"));
  EXPECT_FALSE(is_network_path("relative"));
  const auto root = mounts::find_mount(mounts::read_mount_table(), "/proc");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(is_network_path("/proc/self"), mounts::is_network_fs(root->fs_type));
}

TEST(StallRule, NetworkAndEveryFuseAndAutomountMayStallOthersNot) {
  const std::pair<const char*, bool> cases[] = {
      {"cifs", true},    {"nfs4", true},     {"fuse.sshfs", true}, {"fuse.xnet", true},  // an sshfs of another name
      {"fuseblk", true}, {"fuse", true},     {"autofs", true},     {"ext4", false},     {"btrfs", false},
      {"tmpfs", false},  {"fusectl", false}, {"overlay", false},   {"fuseblkx", false}, {"proc", false},
  };
  for (const auto& [type, stalls] : cases) EXPECT_EQ(mounts::may_stall_fs(type), stalls) << type;
  // A network folder is a narrower thing: an sshfs of another name is none.
  EXPECT_FALSE(mounts::is_network_fs("fuse.xnet"));
}

// A FUSE daemon that serves a local disk waits on nothing outside this machine: its mount is
// walked and watched like any drive. What says so is what the mounting user cannot name: the
// type fuseblk over a device sysfs knows, built on disks whose loop files lie on mounts that do
// not stall. The source text counts for nothing, so every other FUSE mount may stall. Sysfs is a
// fixture here: loop0 backed by a local file, loop1 by a file on a share, a partition of each,
// a mapper device over loop1, and a plain disk.
TEST(StallRule, OnlyAFuseBlockMountOverLocalDisksDoesNotStall) {
  namespace fs = std::filesystem;
  sorvik::testing::TempDir dir;
  const fs::path sys = dir.path() / "sys";
  const std::string image = (dir.path() / "disk.img").string();
  sorvik::testing::write_file(image, "x");
  const auto device = [&](const std::string& name, const std::string& numbers) {
    const fs::path at = sys / "devices" / name;
    fs::create_directories(at);
    fs::create_directories(sys / "dev/block");
    fs::create_symlink(at, sys / "dev/block" / numbers);
    return at;
  };
  const auto loop = [&](const std::string& name, const std::string& numbers, const std::string& backing) {
    const fs::path at = device(name, numbers);
    fs::create_directories(at / "loop");
    sorvik::testing::write_file(at / "loop/backing_file", backing + "\n");
    return at;
  };
  const auto partition = [&](const fs::path& disk, const std::string& name, const std::string& numbers) {
    fs::create_directories(disk / name);
    sorvik::testing::write_file(disk / name / "partition", "1\n");
    fs::create_directories(sys / "dev/block");
    fs::create_symlink(disk / name, sys / "dev/block" / numbers);
  };
  const fs::path loop0 = loop("loop0", "7:0", image);
  const fs::path loop1 = loop("loop1", "7:1", (dir.path() / "share/disk.img").string());
  partition(loop0, "loop0p1", "259:0");
  partition(loop1, "loop1p1", "259:1");
  const fs::path mapper = device("dm-0", "253:0");
  fs::create_directories(mapper / "slaves");
  fs::create_symlink(loop1, mapper / "slaves/loop1");
  device("sda", "8:0");
  loop("loop2", "7:2", "");  // no file behind it (detached)

  auto table = mounts::read_mount_table();
  const auto mount = [&](const std::string& type, const std::string& device_numbers, const std::string& source) {
    mounts::MountEntry m;
    m.mount_point = (dir.path() / "mnt").string();
    m.fs_type = type;
    m.device = device_numbers;
    m.source = source;
    return m;
  };
  mounts::MountEntry share = mount("fuse.sshfs", "0:60", "host:/x");
  share.mount_point = (dir.path() / "share").string();
  table.push_back(share);
  const std::pair<mounts::MountEntry, bool> cases[] = {
      {mount("fuseblk", "8:0", "/dev/sda"), false},
      {mount("fuseblk", "7:0", "/dev/loop0"), false},
      {mount("fuseblk", "259:0", "/dev/loop0p1"), false},
      {mount("fuseblk", "7:1", "/dev/loop1"), true},      // its file is on a share
      {mount("fuseblk", "259:1", "/dev/loop1p1"), true},  // a partition of that
      {mount("fuseblk", "253:0", "/dev/dm-0"), true},     // a mapper device over that
      {mount("fuseblk", "7:2", "/dev/loop2"), true},
      {mount("fuseblk", "9:9", "/dev/sda"), true},  // no block device: the source's name counts for nothing
      {mount("fuseblk", "sda", "/dev/sda"), true},
      {mount("fuse", "0:61", image), true},  // ntfs-3g on an image file directly, or sshfs -o fsname=
      {mount("fuse.sshfs", "0:62", image), true},
      {mount("fuse.xnet", "0:63", "host:/x"), true},
      {mount("fuse", "0:64", "gvfsd-fuse"), true},
      {mount("nfs4", "0:65", image), true},
      {mount("ext4", "8:1", "/dev/sda1"), false},
  };
  for (const auto& [m, stalls] : cases) {
    EXPECT_EQ(mounts::may_stall(table, m, sys), stalls) << m.fs_type << " " << m.device << " " << m.source;
  }
}

// Real folders and links under a temporary folder; the table names share/ a FUSE mount of an
// unlisted type and nfs/ a network one (their content is local, so nothing can stall here).
class StallRuleWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    for (const char* d : {"local/sub", "local2/sub", "share/sub", "nfs"}) fs::create_directories(dir_ / d);
    sorvik::testing::write_file(dir_ / "share/a.txt", "a");
    sorvik::testing::write_file(dir_ / "local/plain.txt", "p");
    fs::create_symlink("../share", dir_ / "local/to_share");                // relative
    fs::create_symlink((dir_ / "share/sub").string(), dir_ / "local/abs");  // absolute
    fs::create_symlink("to_share", dir_ / "local/chain");                   // a link to a link
    fs::create_symlink("../share/a.txt", dir_ / "local/file_link");         // a file
    fs::create_symlink("../local2/sub", dir_ / "local/to_local");
    fs::create_symlink("loop", dir_ / "local/loop");
    table_ = mounts::read_mount_table();
    table_.push_back(entry("share", "fuse.xnet"));
    table_.push_back(entry("nfs", "nfs4"));
  }
  mounts::MountEntry entry(const std::string& rel, const std::string& type) const {
    mounts::MountEntry m;
    m.mount_point = (dir_ / rel).string();
    m.fs_type = type;
    m.source = "elsewhere:/x";
    return m;
  }
  std::string at(const std::string& rel) const { return (dir_ / rel).string(); }

  sorvik::testing::TempDir dir_;
  std::vector<mounts::MountEntry> table_;
};

TEST_F(StallRuleWalk, TheMountWhereTheCallLandsDecidesNotTheSpelling) {
  const std::string share = at("share");
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {at("local/plain.txt"), std::nullopt},
      {at("local/missing/x"), std::nullopt},    // fails on a local folder
      {at("local/plain.txt/x"), std::nullopt},  // not a folder: fails here too
      {at("share/a.txt"), share},
      {at("share/missing"), share},
      {at("nfs/x"), at("nfs")},
      {at("local/to_share/a.txt"), share},
      {at("local/to_share"), share},  // the last link is followed too
      {at("local/abs/x"), share},
      {at("local/chain/sub"), share},
      {at("local/file_link"), share},
      {at("local/to_local/../plain"), std::nullopt},  // ".." of where the link led: local2
      {at("local/abs/../a.txt"), share},              // ".." of share/sub
      {at("local/./sub/../to_share"), share},
      {at("local/loop"), at("local/loop")},  // given up where the links go round
      {"//nas/docs/a.txt", "//nas/docs"},
  };
  for (const auto& [path, mount] : cases) EXPECT_EQ(mounts::mount_that_may_stall(table_, path), mount) << path;
}

}  // namespace
}  // namespace sorvik
