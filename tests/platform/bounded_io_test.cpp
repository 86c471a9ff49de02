// Bounded file calls: on a folder the network test takes for a share, every call goes through a
// real helper process and answers as the direct call does, and files are read and written (and
// thumbnails made) through one; on a real sshfs mount whose server is stopped (mounted on a
// folder already asked about, reached through a link in a local folder, or of a FUSE type no
// list names), a call gives up at the bound, the mount is remembered as not answering, local
// paths are not held up, and the mount answers again once its server goes on.
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/bounded_io/bounded_io.h"
#include "platform/bounded_io/open_file.h"
#include "platform/mounts/mounts.h"
#include "platform/mounts/network_path.h"
#include "platform/pictures/thumbnails.h"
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

  struct Case {
    Op op;
    std::string path;
    std::string target;
  };
  const Case cases[] = {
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
      {Op::StatFs, share, {}},
      {Op::MakeFolder, share + "/full", {}},  // there: EEXIST
      {Op::Unlink, share + "/missing", {}},
  };
  for (const auto& [op, path, target] : cases) {
    Request c;
    c.op = op;
    c.path = path;
    c.target = target;
    c.number = 0700;  // the mode of a new folder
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
  // The bound runs from when a ready helper has the call: never shorter, and only a hang is long.
  const long first_ms = ms_since(start);
  EXPECT_GE(first_ms, CALL_BOUND.count() - 50);
  EXPECT_LT(first_ms, 30000);

  // The helper left behind is still stuck: the mount answers NO_ANSWER at once from now on,
  // for every kind of call, and a local path is not held up.
  start = Clock::now();
  EXPECT_EQ(real_path(mnt + "/never-asked-2").err, NO_ANSWER);
  EXPECT_EQ(read_check(mnt + "/a.txt"), NO_ANSWER);
  EXPECT_EQ(rename_path(mnt + "/a.txt", mnt + "/b.txt", false), NO_ANSWER);
  EXPECT_EQ(stat_path(dir.path().string()).err, 0);
  EXPECT_LT(ms_since(start), 2 * CALL_BOUND.count());  // not a bound's wait per call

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

// A pattern that shows a byte out of place.
std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  return out;
}

TEST(BoundedIo, FilesOnASharePathAreWrittenAndReadThroughAHelper) {
  TempDir dir;
  const std::string share = (dir / "share").string();
  fs::create_directories(share + "/folder");
  ScopedShare marked(share);

  // Written under a name told before the file is made, in pieces larger than one request.
  OpenFile out;
  std::string told;
  auto temp = create_temp_beside(out, share, 0600, [&](const std::string& name) {
    told = name;
    EXPECT_FALSE(fs::exists(name));
  });
  ASSERT_TRUE(temp) << temp.error().text();
  EXPECT_EQ(*temp, told);
  EXPECT_TRUE(out.through_helper());
  std::string expected = pattern(3 * MAX_CHUNK + 123);
  ASSERT_EQ(out.write(expected), 0);
  ASSERT_EQ(out.write_at("XYZ", 10), 0);
  expected.replace(10, 3, "XYZ");
  ASSERT_EQ(out.truncate(static_cast<off_t>(2 * MAX_CHUNK + 5)), 0);
  expected.resize(2 * MAX_CHUNK + 5);
  ASSERT_EQ(out.write("tail"), 0);  // at the cut
  expected += "tail";
  ASSERT_EQ(out.set_mode(0640), 0);
  ASSERT_EQ(out.close(), 0);
  EXPECT_EQ(sorvik::testing::read_file(*temp), expected);
  EXPECT_EQ(fs::status(*temp).permissions() & fs::perms::all, fs::perms(0640));

  OpenFile in;
  ASSERT_EQ(in.open_read(*temp), 0);
  EXPECT_TRUE(in.through_helper());
  EXPECT_EQ(static_cast<std::size_t>(in.stat().st_size), expected.size());
  std::string back;
  std::string buf(MAX_CHUNK + MAX_CHUNK / 2, '\0');
  for (ssize_t n; (n = in.read(buf.data(), buf.size())) > 0;) back.append(buf.data(), static_cast<std::size_t>(n));
  EXPECT_EQ(back, expected);
  EXPECT_EQ(in.close(), 0);

  // The refusals of the direct calls.
  EXPECT_EQ(in.open_read(share + "/folder"), EISDIR);
  EXPECT_EQ(in.open_read(share + "/missing"), ENOENT);
  EXPECT_EQ(out.create_new(*temp, 0600), EEXIST);
  EXPECT_EQ(make_folder(share + "/made", 0700), 0);
  EXPECT_TRUE(fs::is_directory(share + "/made"));
  EXPECT_EQ(unlink_path(*temp), 0);
  EXPECT_FALSE(fs::exists(*temp));

  // A local file is a descriptor of ours.
  sorvik::testing::write_file(dir / "local.txt", "here");
  ASSERT_EQ(in.open_read((dir / "local.txt").string()), 0);
  EXPECT_FALSE(in.through_helper());
}

TEST(BoundedIo, AThumbnailOfAFileOnAShareIsMadeInAHelper) {
  TempDir dir;
  const std::string share = (dir / "share").string();
  fs::create_directories(share);
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 300, 200);
  gdk_pixbuf_fill(pb, 0x336699ff);
  ASSERT_TRUE(gdk_pixbuf_save(pb, (share + "/pic.png").c_str(), "png", nullptr, nullptr));
  g_object_unref(pb);
  sorvik::testing::write_file(share + "/data.xyz", "no thumbnailer knows this");
  const auto direct = pictures::file_thumbnail(share + "/pic.png", 64);
  ASSERT_TRUE(direct) << direct.error().text();
  ScopedShare marked(share);
  ASSERT_TRUE(goes_through_helper(share + "/pic.png"));

  const auto made = thumbnail(share + "/pic.png", 64);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->width, direct->width);
  EXPECT_EQ(made->height, direct->height);
  EXPECT_EQ(made->pixels, direct->pixels);
  // The helper's own failure comes back as its text.
  const auto none = thumbnail(share + "/data.xyz", 64);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().text().find("no thumbnailer"), std::string::npos) << none.error().text();
}

// The call that would wait in the share runs in a helper however the path reaches it: through a
// link in a local folder, or on a FUSE mount whose type names no network file system.
TEST(BoundedIo, ALinkIntoAShareAndAShareOfAnotherFuseTypeAreBoundedToo) {
  TempDir dir;
  fs::create_directories(dir / "remote/sub");
  fs::create_directories(dir / "mnt");
  fs::create_directories(dir / "local");
  sorvik::testing::write_file(dir / "remote/a.txt", "a");
  sorvik::testing::StalledMount mount(dir / "remote", dir / "mnt", dir / "sshfs.log",
                                      {.subtype = "xnet", .cache_details = false, .more = {}});
  if (!mount.skip_reason().empty()) GTEST_SKIP() << mount.skip_reason();
  fs::create_symlink(dir / "mnt/sub", dir / "local/into");
  fs::create_symlink(dir / "mnt/a.txt", dir / "local/a.txt");
  const std::string mnt = (dir / "mnt").string();
  EXPECT_FALSE(is_network_path(mnt + "/a.txt"));  // not a network folder, but it may stall
  for (const auto& p : {mnt + "/a.txt", (dir / "local/into/x").string(), (dir / "local/a.txt").string()}) {
    EXPECT_TRUE(goes_through_helper(p)) << p;
  }
  OpenFile open_before;
  ASSERT_EQ(open_before.open_read(mnt + "/a.txt"), 0);

  mount.stall();
  // Each of these would wait in the share for ever if it were called directly.
  EXPECT_EQ(stat_path((dir / "local/into/never-asked").string()).err, NO_ANSWER);
  EXPECT_EQ(real_path((dir / "local/a.txt").string()).err, NO_ANSWER);
  char buf[16];
  EXPECT_EQ(open_before.read(buf, sizeof buf), -NO_ANSWER);
  EXPECT_EQ(open_before.read(buf, sizeof buf), -NO_ANSWER);  // the file went with its helper
  EXPECT_EQ(open_before.close(), NO_ANSWER);
  OpenFile open_after;
  EXPECT_EQ(open_after.open_read(mnt + "/a.txt"), NO_ANSWER);
  EXPECT_EQ(stat_path(dir.path().string()).err, 0);
  mount.resume();
}

// True when a child of this process (a helper) waits for a FUSE file system: for the answer to
// a request, or for a page that a read ahead asked for.
bool a_helper_waits_in_fuse() {
  std::error_code ec;
  const std::string ppid = "\nPPid:\t" + std::to_string(::getpid()) + "\n";
  for (const auto& p : fs::directory_iterator("/proc", ec)) {
    if (sorvik::testing::read_file(p.path() / "status").find(ppid) == std::string::npos) continue;
    const std::string wchan = sorvik::testing::read_file(p.path() / "wchan");
    if (wchan == "request_wait_answer" || wchan.starts_with("folio_wait") || wchan.starts_with("wait_on_page")) {
      return true;
    }
  }
  return false;
}

// A copy's cancel reaches a read that waits in a stalled share: the call ends at once, the file
// is gone with its helper, and the share is not taken for one that does not answer.
TEST(BoundedIo, ACancelEndsACallThatWaitsInAStalledShare) {
  TempDir dir;
  fs::create_directories(dir / "remote");
  fs::create_directories(dir / "mnt");
  sorvik::testing::write_file(dir / "remote/a.txt", std::string(256 * 1024, 'a'));
  sorvik::testing::StalledMount mount(dir / "remote", dir / "mnt", dir / "sshfs.log");
  if (!mount.skip_reason().empty()) GTEST_SKIP() << mount.skip_reason();
  OpenFile file;
  ASSERT_EQ(file.open_read((dir / "mnt/a.txt").string()), 0);
  mount.stall();
  // The cancel comes once the helper is caught in the share.
  file.set_cancel(a_helper_waits_in_fuse);
  std::string buf(64 * 1024, '\0');
  EXPECT_EQ(file.read(buf.data(), buf.size()), -ECANCELED);
  EXPECT_EQ(file.read(buf.data(), buf.size()), -ECANCELED);
  mount.resume();
  EXPECT_EQ(stat_path((dir / "mnt/a.txt").string()).err, 0);
}

}  // namespace
}  // namespace sorvik::bounded_io
