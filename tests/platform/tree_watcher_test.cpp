// The recursive inotify watcher on real temporary folders: what one burst of changes hands
// over, folders that arrive with files inside, skipped folders, and a root that goes away.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include "platform/fs_watch/debouncer.h"
#include "platform/fs_watch/tree_watcher.h"
#include "support/network_folder.h"
#include "support/testing.h"

namespace sorvik::fs_watch {
namespace {

namespace fs = std::filesystem;
using sorvik::testing::TempDir;
using sorvik::testing::write_file;
using Steady = std::chrono::steady_clock;

// Collects what the watcher hands over.
class Received {
 public:
  TreeWatcher::Sink sink() {
    return [this](WatchBatch b) {
      std::lock_guard lock(mu_);
      batches_.push_back({Steady::now(), std::move(b)});
      cv_.notify_all();
    };
  }
  // Waits (polling the condition, at most 10 s) until the batches satisfy `done`.
  template <class Pred>
  bool wait_for(Pred done) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return done(batches_); });
  }
  struct Arrival {
    Steady::time_point at;
    WatchBatch batch;
  };
  std::vector<Arrival> batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Arrival> batches_;
};

// path -> kind of every event handed over so far.
std::map<std::string, EventKind> events_of(const std::vector<Received::Arrival>& batches) {
  std::map<std::string, EventKind> out;
  for (const auto& a : batches) {
    for (const auto& e : a.batch.events) out[e.paths.at(0)] = e.kind;
  }
  return out;
}

std::unique_ptr<TreeWatcher> watching(Received& r, const fs::path& root, Settings s = {}) {
  auto w = TreeWatcher::create(r.sink(), s);
  EXPECT_TRUE(w) << w.error().text();
  auto st = (*w)->watch(root.string());
  EXPECT_TRUE(st) << st.error().text();
  return std::move(*w);
}

TEST(TreeWatcher, ABurstOfChangesArrivesAsOneDebouncedBatch) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  write_file(root / "deep" / "er" / "old.txt", "o");
  write_file(root / "edit.txt", "e");
  write_file(root / "gone.txt", "g");
  Received r;
  auto w = watching(r, root);
  EXPECT_EQ(w->watched_count(), 3u);

  const auto before = Steady::now();
  write_file(root / "new.txt", "n");
  write_file(root / "new.txt", "nn");  // one path, several notifications: one event
  write_file(root / "edit.txt", "edited");
  fs::rename(root / "deep" / "er" / "old.txt", root / "deep" / "er" / "moved.txt");
  fs::remove(root / "gone.txt");
  ASSERT_TRUE(r.wait_for([](const auto& b) { return !b.empty(); }));

  ASSERT_TRUE(r.wait_for([](const auto& b) { return events_of(b).size() == 5; }));
  // Written within a few milliseconds, the burst arrives together unless a tick falls inside it.
  const auto batches = r.batches();
  ASSERT_LE(batches.size(), 2u);
  EXPECT_GE(batches[0].at - before, std::chrono::milliseconds(250));
  const std::map<std::string, EventKind> expected = {
      {(root / "new.txt").string(), EventKind::Modify},
      {(root / "edit.txt").string(), EventKind::Modify},
      {(root / "deep/er/old.txt").string(), EventKind::Remove},
      {(root / "deep/er/moved.txt").string(), EventKind::Create},
      {(root / "gone.txt").string(), EventKind::Remove},
  };
  EXPECT_EQ(events_of(batches), expected);
  std::size_t handed = 0;
  for (const auto& b : batches) handed += b.batch.events.size();
  EXPECT_EQ(handed, expected.size());
}

// The debouncer on a clock of its own: each event goes at the first tick at which it is the
// debounce old, in arrival order, however busy the stream is; repeated notifications of a path
// stay one event that keeps its first time.
TEST(Debouncer, EachEventGoesOnceItIsTheDebounceOld) {
  using ms = std::chrono::milliseconds;
  const Steady::time_point t0{};
  Debouncer d(Settings{});
  d.note(EventKind::Create, "/a", t0);
  d.note(EventKind::Create, "/b", t0 + ms(100));
  d.note(EventKind::Modify, "/a", t0 + ms(200));  // still one event for /a, now a change
  d.note(EventKind::Create, "/c", t0 + ms(200));
  EXPECT_TRUE(d.tick(t0 + ms(249)).empty());

  struct Step {
    int at_ms;
    std::vector<std::string> handed;
  };
  const std::vector<Step> steps = {{250, {"/a"}}, {312, {}}, {350, {"/b"}}, {400, {}}, {450, {"/c"}}};
  for (const auto& step : steps) {
    d.note(EventKind::Create, "/later" + std::to_string(step.at_ms), t0 + ms(step.at_ms));
    std::vector<std::string> handed;
    for (auto& batch : d.tick(t0 + ms(step.at_ms)))
      for (auto& e : batch.events)
        if (!e.paths[0].starts_with("/later")) handed.push_back(e.paths[0]);
    EXPECT_EQ(handed, step.handed) << "at " << step.at_ms << " ms";
  }
  // The notes made at each step are due a debounce later, whatever came after them.
  auto late = d.tick(t0 + ms(500));
  ASSERT_EQ(late.size(), 1u);
  std::vector<std::string> due;
  for (auto& e : late[0].events) due.push_back(e.paths[0]);
  EXPECT_EQ(due, (std::vector<std::string>{"/later250"}));
  d.error({WatchError::Kind::Overflow, "lost"});
  auto rest = d.tick(t0 + ms(5000));
  ASSERT_EQ(rest.size(), 2u);  // the events, then the errors
  EXPECT_EQ(rest[0].events.size(), 4u);
  EXPECT_EQ(rest[1].errors.size(), 1u);
}

TEST(TreeWatcher, FoldersArrivingWithFilesAreScannedAndWatchedSkippedOnesAreNot) {
  TempDir dir;
  const fs::path root = dir.path() / "root", outside = dir.path() / "outside";
  fs::create_directories(root);
  write_file(outside / "album" / "a.jpg", "a");
  write_file(outside / "album" / "inner" / "b.jpg", "b");
  Received r;
  Settings s;
  s.skip_folder = [](std::string_view, std::string_view name) { return name == "node_modules"; };
  auto w = watching(r, root, s);

  // Moved in whole: the only notification is the folder's own; its files are found by a scan.
  fs::rename(outside / "album", root / "album");
  fs::create_directories(root / "node_modules");
  ASSERT_TRUE(r.wait_for([&](const auto& b) { return events_of(b).contains((root / "album/inner/b.jpg").string()); }));
  // Later changes inside the new folders are followed; inside a skipped folder they are not.
  write_file(root / "node_modules" / "x.js", "x");
  write_file(root / "album" / "inner" / "c.jpg", "c");
  ASSERT_TRUE(r.wait_for([&](const auto& b) { return events_of(b).contains((root / "album/inner/c.jpg").string()); }));

  const auto seen = events_of(r.batches());
  for (const char* p : {"album", "album/a.jpg", "album/inner", "album/inner/b.jpg", "node_modules"}) {
    EXPECT_TRUE(seen.contains((root / p).string())) << p;
  }
  EXPECT_FALSE(seen.contains((root / "node_modules/x.js").string()));
  EXPECT_EQ(w->watched_count(), 3u);  // root, album, album/inner
}

// A share mounted inside the watched folder is not entered (a call there may never return); the
// rest of the tree is watched.
TEST(TreeWatcher, AShareMountedInTheTreeIsNotEntered) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  for (const char* d : {"a/b", "share/deep"}) fs::create_directories(root / d);
  sorvik::testing::ScopedNetworkFolder share((root / "share").string());
  Received r;
  auto w = watching(r, root);
  EXPECT_EQ(w->watched_count(), 3u);  // root, a, a/b
}

TEST(TreeWatcher, AMissingRootFailsAndARootThatGoesIsReported) {
  TempDir dir;
  Received r;
  auto w = TreeWatcher::create(r.sink());
  ASSERT_TRUE(w);
  auto st = (*w)->watch((dir.path() / "missing").string());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("No such file or directory"), std::string::npos) << st.error().text();

  const fs::path root = dir.path() / "root";
  write_file(root / "sub" / "f.txt", "f");
  auto live = watching(r, root);
  fs::remove_all(root);
  ASSERT_TRUE(r.wait_for([&](const auto& b) { return events_of(b).contains(root.string()); }));
  EXPECT_EQ(events_of(r.batches()).at(root.string()), EventKind::Remove);
}

}  // namespace
}  // namespace sorvik::fs_watch
