// The bounded listing: on a folder the network test takes for a share, a listing comes from a
// real helper process, whole (many chunks for a large folder) and with each entry's own
// metadata; the mounts of a walk are found below its root, also through a link; on a real sshfs
// mount whose server is stopped, a listing ends at once when its caller stops it (the mount is
// not taken for stalled then) and gives up at its bound otherwise (the mount is then held as
// not answering).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "platform/bounded_io/bounded_io.h"
#include "platform/bounded_io/listing.h"
#include "support/network_folder.h"
#include "support/stalled_mount.h"
#include "support/testing.h"

namespace sorvik::bounded_io {
namespace {

namespace fs = std::filesystem;
using sorvik::testing::TempDir;
using sorvik::testing::write_file;

// A folder taken for a share; the helper program is this test's again afterwards.
struct ScopedShare : sorvik::testing::ScopedNetworkFolder {
  using ScopedNetworkFolder::ScopedNetworkFolder;
  ~ScopedShare() { set_helper_program("/proc/self/exe"); }
};

// What opening a link as a folder without following it gives here (ELOOP or ENOTDIR).
int refused_link_errno(const std::string& link) {
  const int fd = ::open(link.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  return fd >= 0 ? 0 : errno;
}

std::map<std::string, ListedEntry> by_name(const Listing& l) {
  std::map<std::string, ListedEntry> out;
  for (const auto& e : l.entries) out[e.name] = e;
  return out;
}

TEST(BoundedListing, AShareFolderIsListedWholeThroughTheHelperWithEachEntrysOwnMetadata) {
  TempDir dir;
  const fs::path share = dir / "share";
  write_file(share / "a.txt", "hello");
  fs::create_directories(share / "sub");
  fs::create_symlink("a.txt", share / "link");
  fs::create_directory_symlink("sub", share / "dirlink");
  constexpr int kMany = 3000;  // far more than one chunk
  for (int i = 0; i < kMany; ++i) write_file(share / "many" / ("f" + std::to_string(i)), "");
  ScopedShare marked(share.string());

  Lister lister;
  const Listing top = lister.list(share.string(), /*follow=*/false);
  ASSERT_EQ(top.err, 0);
  auto entries = by_name(top);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_TRUE(S_ISREG(entries["a.txt"].stx.stx_mode));
  EXPECT_EQ(entries["a.txt"].stx.stx_size, 5u);
  EXPECT_TRUE(S_ISDIR(entries["sub"].stx.stx_mode));
  EXPECT_TRUE(S_ISLNK(entries["link"].stx.stx_mode));
  EXPECT_TRUE(S_ISLNK(entries["dirlink"].stx.stx_mode));
  EXPECT_EQ(lister.list((share / "many").string(), false).entries.size(), static_cast<std::size_t>(kMany));

  // A link at the folder's own place is followed only when asked (a walk's root).
  struct Case {
    std::string folder;
    bool follow;
    int err;
    std::size_t entries;
  };
  const Case cases[] = {
      {(share / "dirlink").string(), true, 0, 0},
      {(share / "dirlink").string(), false, refused_link_errno((share / "dirlink").string()), 0},
      {(share / "a.txt").string(), false, ENOTDIR, 0},
      {(share / "missing").string(), false, ENOENT, 0},
  };
  for (const auto& c : cases) {
    const Listing l = lister.list(c.folder, c.follow);
    EXPECT_EQ(l.err, c.err) << c.folder << " follow " << c.follow;
    EXPECT_EQ(l.entries.size(), c.entries) << c.folder;
  }

  // It is the helper that lists: without a program to start, no listing.
  set_helper_program("/nonexistent/sorvik");
  EXPECT_EQ(Lister().list(share.string(), false).err, EAGAIN);
}

TEST(BoundedListing, TheMountsOfAWalkAreFoundBelowItsRootAlsoThroughALink) {
  TempDir dir;
  const fs::path root = dir / "local";
  fs::create_directories(root / "share");
  fs::create_directories(root / "other");
  fs::create_directory_symlink(root, dir / "via-link");
  sorvik::testing::ScopedNetworkFolder marked((root / "share").string());

  const auto direct = StallableMounts::for_walk(root.string());
  const auto linked = StallableMounts::for_walk((dir / "via-link").string());
  const auto inside = StallableMounts::for_walk((root / "share").string());
  struct Case {
    const StallableMounts& mounts;
    std::string path;
    bool held;
  };
  const Case cases[] = {
      {direct, root.string(), false},
      {direct, (root / "share").string(), true},
      {direct, (root / "share/deep/x.txt").string(), true},
      {direct, (root / "other").string(), false},
      {direct, (root / "sharex").string(), false},
      {linked, (dir / "via-link/share/x.txt").string(), true},
      {linked, (dir / "via-link/other").string(), false},
      {inside, (root / "share/x.txt").string(), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.mounts.holds(c.path), c.held) << c.path;
  EXPECT_TRUE(StallableMounts::for_walk((root / "other").string()).none());
}

TEST(BoundedListing, AStalledShareEndsAtOnceWhenStoppedAndIsGivenUpAtTheBoundOtherwise) {
  TempDir dir;
  for (const char* d : {"remote/one", "remote/two", "mnt"}) fs::create_directories(dir / d);
  write_file(dir / "remote/one/a.txt", "a");
  sorvik::testing::StalledMount mount(dir / "remote", dir / "mnt", dir / "sshfs.log");
  if (!mount.skip_reason().empty()) GTEST_SKIP() << mount.skip_reason();
  const std::string mnt = (dir / "mnt").string();
  ASSERT_EQ(Lister().list(mnt, false).err, 0);

  mount.stall();
  // Folders never listed before: their listing reaches the stopped server.
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  const Listing stopped = Lister([&] { return stop.load(); }).list(mnt + "/one", false);
  stopper.join();
  EXPECT_EQ(stopped.err, STOPPED);
  EXPECT_FALSE(mount_not_answering(mnt));  // a stop says nothing of the share

  const Listing given_up = Lister({}, std::chrono::milliseconds(1000)).list(mnt + "/two", false);
  EXPECT_EQ(given_up.err, NO_ANSWER);
  EXPECT_TRUE(mount_not_answering(mnt));
  EXPECT_EQ(Lister().list(mnt, false).err, NO_ANSWER);
}

}  // namespace
}  // namespace sorvik::bounded_io
