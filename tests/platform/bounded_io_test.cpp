// Bounded file calls: on a folder the network test takes for a share, every call goes through a
// real helper process and answers as the direct call does; on a real sshfs mount whose server
// is stopped (mounted on a folder already asked about), a call gives up at the bound, the mount
// is remembered as not answering, local paths are not held up, and the mount answers again once
// its server goes on.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "platform/bounded_io/bounded_io.h"
#include "platform/mounts/mounts.h"
#include "platform/mounts/network_path.h"
#include "support/network_folder.h"
#include "support/stalled_mount.h"
#include "support/testing.h"

namespace sorvik::bounded_io {
namespace {

namespace fs = std::filesystem;
using sorvik::testing::TempDir;
using Clock = std::chrono::steady_clock;

// A folder taken for a share; the helper program is this test's again afterwards.
struct ScopedShare : sorvik::testing::ScopedNetworkFolder {
  using ScopedNetworkFolder::ScopedNetworkFolder;
  ~ScopedShare() { set_helper_program("/proc/self/exe"); }
};

long ms_since(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

TEST(BoundedIo, CallsOnASharePathGoThroughTheHelperAndAnswerAsDirectCalls) {
  TempDir dir;
  const std::string share = (dir / "share").string();
  fs::create_directories(share + "/empty");
  fs::create_directories(share + "/full");
  sorvik::testing::write_file(share + "/full/a.txt", "hello");
  sorvik::testing::write_file(share + "/b.txt", "b");
  fs::create_symlink("full/a.txt", share + "/link");
  ScopedShare marked(share);
  ASSERT_TRUE(goes_through_helper(share + "/b.txt"));
  ASSERT_FALSE(goes_through_helper(dir.path().string()));

  const Request cases[] = {
      {Op::Stat, share + "/link", {}},
      {Op::Lstat, share + "/link", {}},
      {Op::Stat, share + "/missing", {}},
      {Op::RealPath, share + "/link", {}},
      {Op::RealPath, share + "/missing/x", {}},
      {Op::ReadCheck, share + "/full", {}},
      {Op::ReadCheck, share + "/full/a.txt", {}},
      {Op::ReadCheck, share + "/missing", {}},
      {Op::ListCheck, share + "/empty", {}},
      {Op::ListCheck, share + "/full", {}},
      {Op::ListCheck, share + "/b.txt", {}},
      {Op::RenameNoReplace, share + "/b.txt", share + "/full/a.txt"},  // taken: EEXIST
  };
  for (const auto& c : cases) {
    const Reply direct = perform(c);
    const Reply bounded = call(c);
    const std::string what = c.path + " op " + std::to_string(static_cast<int>(c.op));
    EXPECT_EQ(bounded.err, direct.err) << what;
    EXPECT_EQ(bounded.real_path, direct.real_path) << what;
    EXPECT_EQ(bounded.empty, direct.empty) << what;
    EXPECT_EQ(bounded.st.st_ino, direct.st.st_ino) << what;
    EXPECT_EQ(bounded.st.st_mode, direct.st.st_mode) << what;
    EXPECT_EQ(bounded.st.st_size, direct.st.st_size) << what;
  }
  // A rename through the helper happens, and a second one finds the name gone.
  EXPECT_EQ(rename_path(share + "/b.txt", share + "/c.txt", false), 0);
  EXPECT_TRUE(fs::exists(share + "/c.txt"));
  EXPECT_EQ(rename_path(share + "/b.txt", share + "/d.txt", false), ENOENT);

  // It is the helper that answers: without a program to start, share paths get EAGAIN while
  // local paths are still called directly.
  set_helper_program("/nonexistent/sorvik");
  EXPECT_EQ(stat_path(share + "/c.txt").err, EAGAIN);
  EXPECT_EQ(stat_path(dir.path().string()).err, 0);
}

TEST(BoundedIo, AStalledMountGivesUpAtTheBoundIsRememberedAndAnswersAgainLater) {
  TempDir dir;
  fs::create_directories(dir / "remote");
  fs::create_directories(dir / "mnt");
  sorvik::testing::write_file(dir / "remote/a.txt", "a");
  const std::string mnt = (dir / "mnt").string();
  EXPECT_FALSE(goes_through_helper(mnt + "/a.txt"));  // a local folder, until the share is mounted on it
  sorvik::testing::StalledMount mount(dir / "remote", dir / "mnt", dir / "sshfs.log");
  if (!mount.skip_reason().empty()) GTEST_SKIP() << mount.skip_reason();
  ASSERT_TRUE(goes_through_helper(mnt + "/a.txt"));
  EXPECT_EQ(stat_path(mnt + "/a.txt").err, 0);

  mount.stall();
  auto start = Clock::now();
  EXPECT_EQ(stat_path(mnt + "/never-asked-1").err, NO_ANSWER);
  const long first_ms = ms_since(start);
  EXPECT_GE(first_ms, CALL_BOUND.count() - 50);
  EXPECT_LT(first_ms, CALL_BOUND.count() + 1000);

  // The helper left behind is still stuck: the mount answers NO_ANSWER at once from now on,
  // for every kind of call, and a local path is not held up.
  start = Clock::now();
  EXPECT_EQ(real_path(mnt + "/never-asked-2").err, NO_ANSWER);
  EXPECT_EQ(read_check(mnt + "/a.txt"), NO_ANSWER);
  EXPECT_EQ(rename_path(mnt + "/a.txt", mnt + "/b.txt", false), NO_ANSWER);
  EXPECT_EQ(stat_path(dir.path().string()).err, 0);
  EXPECT_LT(ms_since(start), 500);

  // Once the server goes on, the stuck helper ends and is reaped; past the memory of the
  // time-out (forgotten here), calls reach the mount again.
  mount.resume();
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  int err = NO_ANSWER;
  while (err == NO_ANSWER && Clock::now() < deadline) {
    forget_stalls();
    err = stat_path(mnt + "/a.txt").err;
    if (err == NO_ANSWER) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(fs::exists(dir / "remote/a.txt"));  // the abandoned rename never went through
}

}  // namespace
}  // namespace sorvik::bounded_io
