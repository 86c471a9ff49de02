// The mount table of a fixture file and the network path test over it: network and local mounts,
// nested and stacked mounts, escaped names, share addresses, and the cache.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/mounts/network_path.h"
#include "platform/mounts/mounts.h"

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

}  // namespace
}  // namespace sorvik
