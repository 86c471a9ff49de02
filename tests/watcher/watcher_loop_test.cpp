// The applying thread of a watched folder, fed batches directly on a real folder and a real
// database: what each change means for the index, what is filtered out, the stability check,
// floods; and the flood guard's windows with chosen instants.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <filesystem>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/process.h"
#include "db/documents.h"
#include "indexer/indexer_fixture.h"
#include "indexer/watching.h"
#include "names/edit.h"
#include "watcher/flood_guard.h"
#include "watcher/watcher_loop.h"

namespace sorvik::watcher {
namespace {

namespace fs = std::filesystem;
using fs_watch::EventKind;
using fs_watch::WatchBatch;
using fs_watch::WatchError;
using indexer::test::changes;
using indexer::test::TempDir;
using indexer::test::write_file;

WatchBatch batch(std::initializer_list<std::pair<EventKind, fs::path>> events) {
  WatchBatch b;
  for (const auto& [kind, path] : events) b.events.push_back({kind, {path.string()}, {}, {}});
  return b;
}

// n removals of files that never existed: they count, and change nothing.
WatchBatch phantom_batch(const fs::path& root, std::size_t n) {
  WatchBatch b;
  for (std::size_t i = 0; i < n; ++i)
    b.events.push_back({EventKind::Remove, {(root / fmt::format("ghost{}", i)).string()}, {}, {}});
  return b;
}

WatchBatch overflow() {
  WatchBatch b;
  b.errors.push_back({WatchError::Kind::Overflow, "inotify event queue overflowed"});
  return b;
}

class WatcherLoopTest : public indexer::test::IndexerTest {
 protected:
  void SetUp() override {
    IndexerTest::SetUp();
    id_ = register_folder(root_text());
  }

  // Runs the loop on this thread over these batches; it returns once they are handled.
  void run_loop(std::vector<WatchBatch> batches) { run_loop_on(root_text(), id_, std::move(batches)); }
  void run_loop_on(const std::string& root, std::int64_t id, std::vector<WatchBatch> batches) {
    auto channel = std::make_shared<BatchChannel>();
    for (auto& b : batches) channel->send(std::move(b));
    channel->close();
    watcher_loop({channel, shell_, root, state_->db, id, indexer::content_index_ops()});
  }

  std::int64_t rows_of(const fs::path& p) {
    return q_int(fmt::format("SELECT COUNT(*) FROM documents WHERE path = '{}'", p.string()));
  }
  bool needs_reindex() { return q_int(fmt::format("SELECT needs_reindex FROM folders WHERE id = {}", id_)) == 1; }

  std::int64_t id_ = 0;
};

TEST_F(WatcherLoopTest, ABatchIsAppliedByWhatTheDiskShowsNow) {
  write_file(root() / "keep.txt", "alpha");
  write_file(root() / "old.txt", "renamed words");
  write_file(root() / "gone.txt", "gone");
  write_file(root() / "sub" / "inner.txt", "inner words");
  run_job(id_, root_text());
  shell_->clear();

  write_file(root() / "keep.txt", "edited words");
  fs::rename(root() / "old.txt", root() / "new.txt");
  fs::remove(root() / "gone.txt");
  fs::rename(root() / "sub", root() / "sub2");
  write_file(root() / "fresh.txt", "fresh words");
  run_loop({batch({{EventKind::Create, root() / "fresh.txt"},
                   {EventKind::Modify, root() / "fresh.txt"},  // one path, several events: once
                   {EventKind::Modify, root() / "fresh.txt"},
                   {EventKind::Modify, root() / "keep.txt"},
                   {EventKind::Remove, root() / "old.txt"},
                   {EventKind::Create, root() / "new.txt"},
                   {EventKind::Remove, root() / "gone.txt"},
                   {EventKind::Remove, root() / "sub"},
                   {EventKind::Create, root() / "sub2"},
                   {EventKind::Other, root() / "keep.txt"}})});

  // Added: fresh, keep, new, the folder sub2 and its file; removed: old, gone, sub and its file.
  EXPECT_EQ(shell_->payloads("watcher-change"), changes(id_, 5, 4));
  EXPECT_EQ(content_hits("edited"), std::vector<std::string>{(root() / "keep.txt").string()});
  EXPECT_EQ(content_hits("renamed"), std::vector<std::string>{(root() / "new.txt").string()});
  EXPECT_EQ(content_hits("inner"), std::vector<std::string>{(root() / "sub2/inner.txt").string()});
  EXPECT_EQ(content_hits("fresh"), std::vector<std::string>{(root() / "fresh.txt").string()});
  for (const char* p : {"old.txt", "gone.txt", "sub", "sub/inner.txt"}) EXPECT_EQ(rows_of(root() / p), 0) << p;
}

TEST_F(WatcherLoopTest, ExcludedHiddenAndSkippedPathsAreRemovedOrIgnoredNeverAdded) {
  write_file(root() / "app.log", "log words");
  write_file(root() / ".secret" / "x.txt", "secret words");
  write_file(root() / "visible.txt", "seen");
  run_job(id_, root_text());
  ASSERT_EQ(rows_of(root() / ".secret/x.txt"), 1);
  // A row under a skip-list folder (left by an older version, say) is not the watcher's to touch.
  db::DocEntry module;
  module.path = (root() / "node_modules/m.js").string();
  module.ext = "js";
  module.title = "m";
  ASSERT_TRUE(names::upsert_documents(*state_->db, id_, std::span(&module, 1)));
  excludes::UserExcludes user;
  user.hidden_system = true;
  user.patterns = {"*.log"};
  auto rules = excludes::compile_excludes(user);
  excludes::set_current_excludes(std::make_shared<excludes::ExcludeRules>(rules));
  write_file(root() / ".secret" / "y.txt", "new secret");
  fs::remove(root() / "node_modules/m.js");
  shell_->clear();

  run_loop({batch({{EventKind::Modify, root() / "app.log"},
                   {EventKind::Modify, root() / ".secret/x.txt"},
                   {EventKind::Create, root() / ".secret/y.txt"},
                   {EventKind::Remove, root() / "node_modules/m.js"}}),
            batch({{EventKind::Other, root() / "visible.txt"}, {EventKind::Remove, root() / "node_modules/m.js"}})});

  EXPECT_EQ(shell_->payloads("watcher-change"), changes(id_, 0, 2));
  EXPECT_EQ(rows_of(root() / "app.log"), 0);  // still on disk, now excluded
  EXPECT_EQ(rows_of(root() / ".secret/x.txt"), 0);
  EXPECT_EQ(rows_of(root() / ".secret/y.txt"), 0);
  EXPECT_EQ(rows_of(root() / "node_modules/m.js"), 1);
  EXPECT_EQ(rows_of(root() / "visible.txt"), 1);
}

TEST_F(WatcherLoopTest, NestedFolderFilesArePassedOverAndAVanishedRootIsLeftToAReindex) {
  const auto nested_id = register_folder((root() / "nested").string());
  write_file(root() / "nested" / "n.txt", "nested words");
  run_loop({batch({{EventKind::Create, root() / "nested/n.txt"}})});
  // The nested folder's own index holds it; the outer folder neither writes nor counts it.
  EXPECT_EQ(q_int(fmt::format("SELECT COUNT(*) FROM documents WHERE folder_id = {}", id_)), 0);
  EXPECT_TRUE(shell_->payloads("watcher-change").empty());
  (void)nested_id;

  shell_->clear();
  write_file(root() / "late.txt", "late");
  fs::remove_all(root());
  run_loop({batch({{EventKind::Remove, root()}, {EventKind::Create, root() / "late.txt"}})});
  EXPECT_TRUE(needs_reindex());
  // Nothing is applied; the page is told the folder is gone so its list shows it missing.
  const auto events = shell_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "watcher-change");
  EXPECT_EQ(events[0].payload.dump(), fmt::format(R"({{"added":0,"folder_id":{},"missing":true,"removed":0}})", id_));
}

TEST_F(WatcherLoopTest, TheProgramsOwnDataFolderIsNotFollowed) {
  // A watched home folder holds the data folder, whose files change with every write to the
  // index; following them would make each batch cause the next.
  static TempDir home;
  APP_DATA_DIR.set(home.path() / "app.sorvik");
  ASSERT_EQ(APP_DATA_DIR.get(), home.path() / "app.sorvik");
  const auto id = register_folder(home.path().string());
  write_file(home.path() / "app.sorvik" / "sorvik.db-wal", "pages");
  write_file(home.path() / "note.txt", "a note");
  run_loop_on(home.path().string(), id,
              {batch({{EventKind::Modify, home.path() / "app.sorvik/sorvik.db-wal"},
                      {EventKind::Create, home.path() / "note.txt"}})});
  EXPECT_EQ(shell_->payloads("watcher-change"), changes(id, 1, 0));
  EXPECT_EQ(rows_of(home.path() / "app.sorvik/sorvik.db-wal"), 0);
}

// A clock whose pause before writing finds the file still growing.
class GrowingFileClock final : public Clock {
 public:
  explicit GrowingFileClock(fs::path file) : file_(std::move(file)) {}
  std::int64_t now_unix() const override { return ::time(nullptr); }
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds) override { write_file(file_, "a longer body than before"); }

 private:
  fs::path file_;
};

TEST_F(WatcherLoopTest, AFileStillBeingWrittenWaitsForTheChangeThatEndsTheWrite) {
  const fs::path file = root() / "download.txt";
  write_file(file, "partial");
  GrowingFileClock growing(file);
  set_clock_for_testing(&growing);
  run_loop({batch({{EventKind::Create, file}})});
  set_clock_for_testing(nullptr);
  EXPECT_EQ(rows_of(file), 0);
  EXPECT_TRUE(shell_->events().empty());

  run_loop({batch({{EventKind::Modify, file}})});
  EXPECT_EQ(content_hits("longer"), std::vector<std::string>{file.string()});
}

TEST_F(WatcherLoopTest, FloodsDropBatchesMarkTheFolderAndAreReportedOncePerMinute) {
  // 1000 events are followed; 600 more in the same window are a flood; lost kernel events
  // right after are a flood too, but within the minute they are not reported again.
  run_loop({phantom_batch(root(), 1000), phantom_batch(root(), 600), overflow()});
  const nlohmann::json flood = {
      {"events_count", 600}, {"folder_id", id_}, {"hint", "Too many file changes. Please reindex manually."}};
  EXPECT_EQ(shell_->payloads("watcher-flood"), std::vector<nlohmann::json>{flood});
  EXPECT_TRUE(needs_reindex());

  // A new watcher thread starts with a fresh window: lost events alone are reported.
  ASSERT_TRUE(db::set_needs_reindex(*state_->db, id_, false));
  shell_->clear();
  run_loop({overflow()});
  EXPECT_EQ(shell_->payloads("watcher-flood").size(), 1u);
  EXPECT_TRUE(needs_reindex());

  // 1001 events in one batch flood at once.
  shell_->clear();
  run_loop({phantom_batch(root(), 1001)});
  EXPECT_EQ(shell_->payloads("watcher-flood").at(0)["events_count"], 1001);
}

// A drive root is re-scanned once the flood is over, and nothing is left for the user to
// notice; a drive without a name store is left to a re-index as any other folder.
TEST_F(WatcherLoopTest, AFloodOnADriveIsFollowedByOneRescan) {
  for (const bool has_store : {true, false}) {
    ASSERT_TRUE(db::set_needs_reindex(*state_->db, id_, false));
    shell_->clear();
    std::atomic<int> rescans{0};
    auto ops = indexer::content_index_ops();
    ops.rescan_drive = [&](db::Db&, std::int64_t, const std::string&) -> std::optional<DriveCatchUp> {
      ++rescans;
      if (!has_store) return std::nullopt;
      return DriveCatchUp{500, 0};
    };
    auto channel = std::make_shared<BatchChannel>();
    std::thread loop([&] { watcher_loop({channel, shell_, root_text(), state_->db, id_, ops}); });
    channel->send(phantom_batch(root(), 1000));
    channel->send(phantom_batch(root(), 600));
    channel->send(overflow());
    EXPECT_TRUE(indexer::test::wait_until([&] { return rescans.load() > 0; }));
    channel->close();
    loop.join();
    EXPECT_EQ(rescans.load(), 1) << has_store;
    EXPECT_EQ(needs_reindex(), !has_store);
    EXPECT_EQ(shell_->payloads("watcher-flood").empty(), has_store);
    if (has_store) {
      const nlohmann::json change = {{"folder_id", id_}, {"added", 500}, {"removed", 0}};
      EXPECT_EQ(shell_->payloads("watcher-change").back(), change);
    }
  }
}

TEST(FloodGuard, WindowsOfTenSecondsAndOneReportPerMinute) {
  using namespace std::chrono_literals;
  const FloodGuard::Instant t0{std::chrono::seconds(1000)};
  struct Step {
    std::chrono::milliseconds at;
    std::uint64_t events;
    bool flooded;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"1000 in one batch is followed, the next event floods", {{0ms, 1000, false}, {0ms, 1, true}}},
      {"600 then 500 within 10 s flood", {{0ms, 600, false}, {5s, 500, true}}},
      {"exactly 10 s later is the same window", {{0ms, 600, false}, {10s, 500, true}}},
      {"a batch 11 s after the window began starts a new one", {{0ms, 600, false}, {5s, 500, true}, {11s, 10, false}}},
      {"a flooded window drops every batch until it ends", {{0ms, 2000, true}, {9s, 1, true}, {10001ms, 1, false}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FloodGuard g;
    for (const auto& s : tc.steps) EXPECT_EQ(g.add(s.events, t0 + s.at), s.flooded);
  }

  FloodGuard g;
  g.overflow(t0);
  EXPECT_TRUE(g.add(0, t0 + 1s));  // lost events flood the rest of the window
  EXPECT_TRUE(g.report_due(t0));
  EXPECT_FALSE(g.report_due(t0 + 30s));
  EXPECT_FALSE(g.report_due(t0 + 59s));
  EXPECT_TRUE(g.report_due(t0 + 61s));
}

}  // namespace
}  // namespace sorvik::watcher
