// Watched folders end to end on real inotify and a real database: changes made on disk reach
// the index in debounced batches, a burst is a flood, new folders are caught, filtered paths
// never enter, and the watch ends with the folder. Waits are polls of what the index shows.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "indexer/folder_commands.h"
#include "indexer/indexer_fixture.h"
#include "indexer/watching.h"
#include "watcher/watch_folder.h"

namespace sorvik::watcher {
namespace {

namespace fs = std::filesystem;
using indexer::test::changes;
using indexer::test::wait_until;
using indexer::test::write_file;

// Polls every 20 ms until `done` holds or two minutes have passed (a loaded machine's margin).
bool within_two_minutes(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class WatchFolderTest : public indexer::test::IndexerTest {
 protected:
  // Registers and indexes the folder, then watches it.
  std::int64_t indexed_and_watched() {
    const auto id = register_folder(root_text());
    run_job(id, root_text());
    auto watching = indexer::ensure_watching(env(), id, root_text());
    EXPECT_TRUE(watching && *watching) << (watching ? "" : watching.error().text());
    shell_->clear();
    return id;
  }

  std::int64_t rows_of(const fs::path& p) {
    return q_int(fmt::format("SELECT COUNT(*) FROM documents WHERE path = '{}'", p.string()));
  }
  // The added and removed counts of every "watcher-change" so far, summed: a burst written
  // across a tick of the debouncer arrives in two batches.
  std::pair<std::uint64_t, std::uint64_t> changed_so_far() {
    std::pair<std::uint64_t, std::uint64_t> sum{0, 0};
    for (const auto& p : shell_->payloads("watcher-change")) {
      sum.first += p["added"].get<std::uint64_t>();
      sum.second += p["removed"].get<std::uint64_t>();
    }
    return sum;
  }
  std::size_t watched_folders() {
    std::lock_guard lock(state_->watchers->mu);
    return state_->watchers->entries.size();
  }
};

TEST_F(WatchFolderTest, CreatedModifiedRenamedAndDeletedFilesReachTheIndex) {
  write_file(root() / "keep.txt", "alpha");
  write_file(root() / "deep" / "old.txt", "renamed words");
  write_file(root() / "gone.txt", "gone");
  const auto id = indexed_and_watched();

  write_file(root() / "fresh.txt", "fresh words");
  write_file(root() / "keep.txt", "edited words");
  fs::rename(root() / "deep" / "old.txt", root() / "deep" / "new.txt");
  fs::remove(root() / "gone.txt");

  ASSERT_TRUE(wait_until([&] { return changed_so_far() == std::pair<std::uint64_t, std::uint64_t>{3, 2}; }));
  EXPECT_LE(shell_->payloads("watcher-change").size(), 2u);
  EXPECT_EQ(shell_->payloads("watcher-change").at(0)["folder_id"], id);
  EXPECT_EQ(content_hits("fresh"), std::vector<std::string>{(root() / "fresh.txt").string()});
  EXPECT_EQ(content_hits("edited"), std::vector<std::string>{(root() / "keep.txt").string()});
  EXPECT_EQ(content_hits("renamed"), std::vector<std::string>{(root() / "deep/new.txt").string()});
  EXPECT_EQ(rows_of(root() / "gone.txt"), 0);
}

// A new file every 100 ms, with no pause, until the page has heard of the changes three times:
// each change is handed on once it is the debounce (250 ms) old, so the page follows the stream
// in steps while it runs; a watcher that waited for a quiet tree would stay silent until the
// stream ended (here at its cap of 600 files, a minute). How soon the first change comes is a
// figure of bench_watcher, not of this test.
TEST_F(WatchFolderTest, ASteadyStreamOfChangesIsFollowedWhileItRuns) {
  const auto id = indexed_and_watched();
  constexpr int kCap = 600;
  int written = 0;
  while (written < kCap && shell_->payloads("watcher-change").size() < 3) {
    write_file(root() / fmt::format("stream{}.txt", written), "stream words");
    ++written;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GE(shell_->payloads("watcher-change").size(), 3u) << "the page heard nothing while the stream ran";
  EXPECT_EQ(shell_->payloads("watcher-change").at(0)["folder_id"], id);
  // Every file of the stream arrives once it is over (a loaded machine's margin). A file whose
  // write a busy machine split over two batches is announced twice (once empty, once written).
  const auto files = static_cast<std::size_t>(written);
  ASSERT_TRUE(within_two_minutes([&] { return content_hits("stream").size() == files; }))
      << content_hits("stream").size() << " of " << written;
  EXPECT_GE(changed_so_far().first, files);
}

TEST_F(WatchFolderTest, ABurstOfMoreThanAThousandChangesIsOneFlood) {
  const auto id = indexed_and_watched();
  for (int i = 0; i < 1200; ++i) write_file(root() / fmt::format("burst{}.txt", i), "x");

  ASSERT_TRUE(wait_until([&] { return !shell_->dumps("watcher-flood").empty(); }));
  ASSERT_TRUE(
      wait_until([&] { return q_int(fmt::format("SELECT needs_reindex FROM folders WHERE id = {}", id)) == 1; }));
  EXPECT_EQ(shell_->payloads("watcher-flood").size(), 1u);
  EXPECT_EQ(shell_->payloads("watcher-flood").at(0)["folder_id"], id);
}

TEST_F(WatchFolderTest, AFolderArrivingWithFilesIsCaughtAndFollowed) {
  write_file(dir_.path() / "outside" / "album" / "notes.txt", "album notes");
  write_file(dir_.path() / "outside" / "album" / "inner" / "deep.txt", "deep notes");
  indexed_and_watched();

  fs::rename(dir_.path() / "outside" / "album", root() / "album");
  ASSERT_TRUE(wait_until([&] { return content_hits("deep").size() == 1; }));
  write_file(root() / "album" / "inner" / "later.txt", "later notes");
  ASSERT_TRUE(wait_until([&] { return content_hits("later").size() == 1; }));
  EXPECT_EQ(content_hits("notes").size(), 3u);
  EXPECT_EQ(rows_of(root() / "album"), 1);
}

TEST_F(WatchFolderTest, AFolderOfThousandsOfFilesMovedInIsIndexedNotAFlood) {
  const auto id = indexed_and_watched();
  for (int i = 0; i < 1500; ++i) write_file(dir_.path() / "outside" / "big" / fmt::format("f{}.txt", i), "bulk");
  fs::rename(dir_.path() / "outside" / "big", root() / "big");
  ASSERT_TRUE(wait_until([&] { return !shell_->payloads("watcher-change").empty(); }));
  EXPECT_EQ(shell_->payloads("watcher-change"), changes(id, 1501, 0));  // the folder and its files
  EXPECT_TRUE(shell_->payloads("watcher-flood").empty());
  EXPECT_EQ(q_int(fmt::format("SELECT needs_reindex FROM folders WHERE id = {}", id)), 0);
}

TEST_F(WatchFolderTest, HiddenAndExcludedPathsAreRemovedNotAdded) {
  write_file(root() / "draft.tmp", "draft words");
  indexed_and_watched();
  ASSERT_EQ(rows_of(root() / "draft.tmp"), 1);
  excludes::UserExcludes user;
  user.hidden_system = true;
  user.patterns = {"*.tmp"};
  auto rules = excludes::compile_excludes(user);
  excludes::set_current_excludes(std::make_shared<excludes::ExcludeRules>(rules));

  write_file(root() / ".cache" / "hidden.txt", "hidden words");
  write_file(root() / "draft.tmp", "draft words, changed");
  write_file(root() / "marker.txt", "marker");
  ASSERT_TRUE(wait_until([&] { return rows_of(root() / "marker.txt") == 1 && rows_of(root() / "draft.tmp") == 0; }));
  EXPECT_EQ(rows_of(root() / ".cache/hidden.txt"), 0);
  EXPECT_TRUE(content_hits("hidden").empty());
}

TEST_F(WatchFolderTest, TheWatchEndsWhenTheFolderIsRemoved) {
  const auto id = indexed_and_watched();
  ASSERT_EQ(watched_folders(), 1u);
  ASSERT_TRUE(indexer::remove_folder(*state_, id));
  EXPECT_EQ(watched_folders(), 0u);
  // With the watcher gone its applying thread ends: nothing follows the folder any more.
  EXPECT_TRUE(wait_until([] { return live_applying_threads() == 0; }));
}

TEST_F(WatchFolderTest, StartingAWatchOnlyForALocalFolderThatExistsOnceAFolder) {
  const auto id = register_folder(root_text());
  auto missing = watch_folder(*state_->watchers, id, (dir_.path() / "missing").string(), state_->db, shell_,
                              indexer::content_index_ops());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("watcher watch: ")) << missing.error().text();
  EXPECT_EQ(watched_folders(), 0u);

  {
    indexer::test::ScopedNetworkFolder share(root_text());
    auto network = watch_folder(*state_->watchers, id, root_text(), state_->db, shell_, indexer::content_index_ops());
    ASSERT_TRUE(network);
    EXPECT_FALSE(*network);
    EXPECT_EQ(watched_folders(), 0u);
  }

  // A second watch of the folder replaces the first, whose applying thread then ends.
  for (int i = 0; i < 2; ++i) {
    auto started = watch_folder(*state_->watchers, id, root_text(), state_->db, shell_, indexer::content_index_ops());
    ASSERT_TRUE(started && *started);
  }
  EXPECT_EQ(watched_folders(), 1u);
  EXPECT_TRUE(wait_until([] { return live_applying_threads() == 1; }));
}

}  // namespace
}  // namespace sorvik::watcher
