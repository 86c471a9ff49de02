// File-system-wide events on a loop-mounted ext4 volume: created, renamed and removed entries
// arrive as paths below the watched root; folders outside the root's own mount (a part of the
// volume hidden under another mount, or outside a bind-mounted root) are never reported; a full
// kernel queue comes as lost events.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

#include "platform/file_events/filesystem_events.h"
#include "support/testing.h"

namespace sorvik::file_events {
namespace {

namespace fs = std::filesystem;
using fs_watch::EventKind;
using fs_watch::WatchBatch;
using fs_watch::WatchError;
using sorvik::testing::run_process;
using sorvik::testing::TempDir;
using sorvik::testing::write_file;

// Collects what the source hands over.
class Received {
 public:
  fs_watch::TreeWatcher::Sink sink() {
    return [this](WatchBatch b) {
      std::lock_guard lock(mu_);
      for (const auto& e : b.events) events_[e.paths.at(0)] = e.kind;
      for (const auto& e : b.errors) errors_.push_back(e.kind);
      cv_.notify_all();
    };
  }
  // Waits (at most 10 s) until the events so far satisfy `done`.
  template <class Pred>
  bool wait_for(Pred done) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return done(events_, errors_); });
  }
  std::map<std::string, EventKind> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, EventKind> events_;  // path -> latest kind
  std::vector<WatchError::Kind> errors_;
};

fs_watch::Settings quick() {
  fs_watch::Settings s;
  s.debounce = std::chrono::milliseconds(20);
  s.tick = std::chrono::milliseconds(10);
  return s;
}

// An ext4 image mounted at `root`, with further mounts made by the test undone first.
class VolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a loop image needs root";
    const auto image = dir_ / "vol.img";
    std::ofstream(image).close();
    fs::resize_file(image, 32 << 20);
    if (run_process("/usr/sbin/mkfs.ext4", {"-q", "-F", image.string()}).exit_code != 0) GTEST_SKIP() << "no mkfs.ext4";
    fs::create_directories(root_);
    mount({"-o", "loop", image.string(), root_.string()});
    if (mounts_.empty()) GTEST_SKIP() << "loop mounts are not available here";
  }
  void TearDown() override {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }
  bool mount(std::vector<std::string> args) {
    const std::string target = args.back();
    if (run_process("/usr/bin/mount", args).exit_code != 0) return false;
    mounts_.push_back(target);
    return true;
  }
  std::unique_ptr<FilesystemEvents> watching(Received& r, const fs::path& root) {
    auto w = FilesystemEvents::watch(root.string() + "/", r.sink(), quick());
    EXPECT_TRUE(w) << w.error().text();
    return w ? std::move(*w) : nullptr;
  }

  TempDir dir_;
  fs::path root_ = dir_ / "vol";
  std::vector<std::string> mounts_;
};

TEST_F(VolumeTest, CreatedRenamedAndRemovedEntriesArriveAsPathsBelowTheRoot) {
  write_file(root_ / "old" / "gone.txt", "g");
  write_file(root_ / "touched.txt", "t");
  Received r;
  auto w = watching(r, root_);
  ASSERT_TRUE(w);
  EXPECT_STREQ(w->kind(), "fanotify");
  EXPECT_EQ(w->watched_count(), 0u);

  write_file(root_ / "new.txt", "n");
  fs::create_directories(root_ / "made" / "deeper");
  write_file(root_ / "made" / "deeper" / "inner.txt", "i");
  fs::rename(root_ / "old", root_ / "renamed");
  fs::remove(root_ / "renamed" / "gone.txt");
  fs::last_write_time(root_ / "touched.txt", fs::file_time_type::clock::now() - std::chrono::hours(1));
  const std::string base = root_.string();
  // A file written after its creation comes as created, or as changed when its closing after
  // the write was read apart from its creation (the latest kind wins): none marks either.
  const std::map<std::string, std::optional<EventKind>> expected = {
      {base + "/new.txt", std::nullopt},
      {base + "/made", EventKind::Create},
      {base + "/made/deeper", EventKind::Create},
      {base + "/made/deeper/inner.txt", std::nullopt},
      {base + "/old", EventKind::Remove},
      {base + "/renamed", EventKind::Create},
      {base + "/renamed/gone.txt", EventKind::Remove},
      {base + "/touched.txt", EventKind::Modify},
  };
  EXPECT_TRUE(r.wait_for([&](const auto& events, const auto&) {
    for (const auto& [path, kind] : expected) {
      const auto it = events.find(path);
      if (it == events.end() || (kind ? it->second != *kind : it->second == EventKind::Remove)) return false;
    }
    return true;
  })) << ::testing::PrintToString(r.events());
}

// A folder of the volume hidden under another mount, and the other file system mounted there,
// are not the root's: neither is reported, while a change next to them is.
TEST_F(VolumeTest, FoldersOutsideTheRootsOwnMountAreNeverReported) {
  fs::create_directories(root_ / "hidden");
  const auto side = dir_ / "side";
  fs::create_directories(side);
  ASSERT_TRUE(mount({"--bind", (root_ / "hidden").string(), side.string()}));
  ASSERT_TRUE(mount({"-t", "tmpfs", "tmpfs", (root_ / "hidden").string()}));
  Received r;
  auto w = watching(r, root_);
  ASSERT_TRUE(w);

  write_file(side / "under.txt", "u");                // on the volume, but hidden below the root
  write_file(root_ / "hidden" / "on_tmpfs.txt", "t");  // another file system
  write_file(root_ / "visible.txt", "v");
  ASSERT_TRUE(r.wait_for([&](const auto& events, const auto&) { return events.contains(root_.string() + "/visible.txt"); }));
  for (const auto& [path, kind] : r.events()) EXPECT_EQ(path, root_.string() + "/visible.txt");
}

// A root that is a bind mount of one folder of the volume: changes elsewhere on the volume stay
// out, changes inside come under the root's own path.
TEST_F(VolumeTest, ABindMountedRootSeesOnlyItsOwnFolder) {
  fs::create_directories(root_ / "sub");
  const auto bound = dir_ / "bound";
  fs::create_directories(bound);
  ASSERT_TRUE(mount({"--bind", (root_ / "sub").string(), bound.string()}));
  Received r;
  auto w = watching(r, bound);
  ASSERT_TRUE(w);

  write_file(root_ / "outside.txt", "o");
  write_file(root_ / "sub" / "inside.txt", "i");
  ASSERT_TRUE(r.wait_for([&](const auto& events, const auto&) { return events.contains(bound.string() + "/inside.txt"); }));
  for (const auto& [path, kind] : r.events()) EXPECT_EQ(path, bound.string() + "/inside.txt");
}

// While the sink holds the thread, more changes than the kernel queues are made: what was
// lost is reported as an overflow.
TEST_F(VolumeTest, AFullKernelQueueIsReportedAsLostEvents) {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  bool release = false;
  Received r;
  auto inner = r.sink();
  auto w = FilesystemEvents::watch(root_.string(), [&](WatchBatch b) {
    {
      std::unique_lock lock(mu);
      held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    inner(std::move(b));
  }, quick());
  ASSERT_TRUE(w) << w.error().text();
  write_file(root_ / "first.txt", "f");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return held; }));
  }
  for (int i = 0; i < 20'000; ++i) {  // the default queue holds 16,384 events
    const auto p = root_ / ("f" + std::to_string(i));
    std::ofstream(p).close();
    fs::remove(p);
  }
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(r.wait_for([](const auto&, const auto& errors) {
    return std::find(errors.begin(), errors.end(), WatchError::Kind::Overflow) != errors.end();
  }));
}

}  // namespace
}  // namespace sorvik::file_events
