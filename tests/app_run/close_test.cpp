// The close request and the close sequence; each case in a child process because the closing
// flag is never cleared.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "app/background.h"
#include "app/close.h"
#include "core/process.h"
#include "db/db.h"
#include "names/registry.h"
#include "fakes.h"
#include "support/testing.h"

namespace sorvik {
namespace {

using nlohmann::json;
using sorvik::testing::TempDir;
using sorvik::testing::TestApp;

// Waits at most 1000 times 10 ms, about 10 seconds, and then returns without failing; the callers'
// check of exits reports a sequence that never ended.
void wait_for_exit(TestApp& app) {
  for (int i = 0; i < 1000; ++i) {
    {
      // The lock ends with the inner block, before the sleep, so the host's mutex is free while
      // the exit is still to come.
      std::lock_guard lock(app.host->mu);
      if (!app.host->exits.empty()) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

struct StubTray : tray::TrayIcon {
  std::string id_ = "main";
  bool shown_ = true;  // a panel shows the icon
  const std::string& id() const override { return id_; }
  Status set_menu(const std::vector<tray::MenuItem>&) override { return {}; }
  bool shown() const override { return shown_; }
};

TEST(Close, KeepInTrayOnlyHidesThenQuitEndsWithZero) {
  TempDir data;
  // The child only collects values into JSON text and the parent checks them, since a failed
  // EXPECT in another process would not count here.
  const std::string out = sorvik::testing::in_child([&] {
    TestApp app(data.path(), true);
    app.desktop->tray = std::make_shared<StubTray>();
    app.ctx.store->manage<AppState>(std::make_shared<AppState>());
    app.ctx.store->manage<background::State>(std::make_shared<background::State>(background::Prefs{}, std::nullopt));
    app.host->visible = true;
    json r;
    r["prevented"] = on_main_window_event(app.ctx);
    r["visible_after_close"] = app.host->visible;
    // Hiding leaves the flag false, so the quit below can still start the sequence.
    r["closing_after_close"] = CLOSING.load();
    r["exits_after_close"] = app.host->exits;
    begin_close(app.ctx);  // the tray menu's "quit"
    wait_for_exit(app);
    r["exits"] = app.host->exits;
    return r.dump();
  });
  // Exceptions are off here: text that is not JSON, such as that of a child that broke off early,
  // gives a discarded value and is printed.
  json r = json::parse(out, nullptr, false);
  ASSERT_FALSE(r.is_discarded()) << out;
  EXPECT_EQ(r["prevented"], true);
  EXPECT_EQ(r["visible_after_close"], false);
  EXPECT_EQ(r["closing_after_close"], false);
  EXPECT_EQ(r["exits_after_close"], json::array());
  EXPECT_EQ(r["exits"], json({0}));
}

// A session with no tray, or with a tray icon no panel shows (no status-notifier host): the
// window could not be brought back, so closing it quits.
TEST(Close, WithoutAShownTrayIconClosingTheWindowQuitsEvenWhenKeepInTrayIsSet) {
  // false runs with no tray object at all, true with one whose shown() is false; Prefs{} asks for
  // keep in tray in both.
  for (const bool tray_without_host : {false, true}) {
    TempDir data;
    const std::string out = sorvik::testing::in_child([&] {
      TestApp app(data.path(), true);
      if (tray_without_host) {
        auto tray = std::make_shared<StubTray>();
        tray->shown_ = false;
        app.desktop->tray = tray;
      }
      app.ctx.store->manage<AppState>(std::make_shared<AppState>());
      app.ctx.store->manage<background::State>(std::make_shared<background::State>(background::Prefs{}, std::nullopt));
      json r;
      r["prevented"] = on_main_window_event(app.ctx);
      wait_for_exit(app);
      r["exits"] = app.host->exits;
      return r.dump();
    });
    json r = json::parse(out, nullptr, false);
    ASSERT_FALSE(r.is_discarded()) << out;
    // The close event is still held back, as the sequence itself ends the process with exit code
    // 0.
    EXPECT_EQ(r["prevented"], true) << tray_without_host;
    EXPECT_EQ(r["exits"], json({0})) << tray_without_host;
  }
}

TEST(Close, SequenceRunsOnceWhenAskedRepeatedly) {
  TempDir data;
  const std::string out = sorvik::testing::in_child([&] {
    TestApp app(data.path(), true);
    auto state = std::make_shared<AppState>();
    // The entries are null because only their number matters: the sequence has to empty the map.
    state->watchers->entries.emplace(7, nullptr);
    state->watchers->entries.emplace(9, nullptr);
    app.ctx.store->manage<AppState>(state);
    // keep_in_tray is off, so the window's close leads into the sequence instead of hiding the
    // window to the tray.
    app.ctx.store->manage<background::State>(
        std::make_shared<background::State>(background::Prefs{false, std::nullopt}, std::nullopt));
    json r;
    // The window's close (keep in tray off), the tray's "quit" twice and the shell's own wish
    // to end, from two threads at once.
    std::thread other([&] { begin_close(app.ctx); });
    // Held back whichever thread starts the sequence first, so the result does not depend on the
    // race.
    r["window_prevented"] = on_main_window_event(app.ctx);
    begin_close(app.ctx);
    other.join();
    r["exit_without_code_prevented"] = on_run_event(app.ctx, std::nullopt);
    // An exit that carries a code is let through, since holding back the sequence's own exit would
    // keep the process alive.
    r["exit_with_code_prevented"] = on_run_event(app.ctx, 0);
    wait_for_exit(app);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a second clean-up would show by now
    r["exits"] = app.host->exits;
    r["hides"] = std::count(app.host->ops.begin(), app.host->ops.end(), "hide");
    r["watchers_left"] = state->watchers->entries.size();
    return r.dump();
  });
  json r = json::parse(out, nullptr, false);
  ASSERT_FALSE(r.is_discarded()) << out;
  EXPECT_EQ(r["window_prevented"], true);
  EXPECT_EQ(r["exit_without_code_prevented"], false);  // the sequence already runs
  EXPECT_EQ(r["exit_with_code_prevented"], false);
  EXPECT_EQ(r["exits"], json({0}));
  EXPECT_EQ(r["hides"], 1);
  EXPECT_EQ(r["watchers_left"], 0);
  // The parent owns the folder, so the log can be read after the child has ended.
  const std::string log = sorvik::testing::read_file(data / "crash.log");
  // Counts matches instead of searching for one, since a second sequence would show as a second
  // entry.
  const std::regex hide_entry(R"(\] perf close_hide_ms=\d+\n)");
  EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), hide_entry), std::sregex_iterator()), 1)
      << log;
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(\] perf close_cleanup_ms=\d+ watchers_ms=\d+ checkpoint_ms=\d+\n)")))
      << log;
}

TEST(Close, ExitRequestWithoutCodeStartsTheSequenceInstead) {
  TempDir data;
  const std::string out = sorvik::testing::in_child([&] {
    TestApp app(data.path(), true);
    app.ctx.store->manage<AppState>(std::make_shared<AppState>());
    json r;
    // Nothing is running yet, so the request is held back and the sequence started; with the
    // sequence running, the same call returns false, as the test above expects.
    r["prevented"] = on_run_event(app.ctx, std::nullopt);
    wait_for_exit(app);
    r["exits"] = app.host->exits;
    r["ops"] = app.host->take_ops();
    return r.dump();
  });
  json r = json::parse(out, nullptr, false);
  ASSERT_FALSE(r.is_discarded()) << out;
  EXPECT_EQ(r["prevented"], true);
  EXPECT_EQ(r["exits"], json({0}));
  EXPECT_EQ(r["ops"], json({"hide"}));
}

// The clean-up leaves nothing behind: changed name stores are saved (unchanged ones are not
// rewritten) and the write-ahead log is truncated, while the readers stay open.
TEST(Close, CleanupSavesChangedNameStoresAndTruncatesTheLog) {
  TempDir data;
  const std::string out = sorvik::testing::in_child([&] {
    const auto names_dir = data / "names";
    std::filesystem::create_directories(names_dir);
    NAMES_DIR.set(names_dir);
    auto changed = std::make_shared<names::NameIndex>(7, names::NameStore("/mnt/a/", 0), std::nullopt);
    // The flag is set by hand on an empty store: it alone decides that 7.names is written, while
    // index 8 stays clean and gets no file.
    changed->dirty.store(true);
    names::register_name_index(changed);
    names::register_name_index(std::make_shared<names::NameIndex>(8, names::NameStore("/mnt/b/", 0), std::nullopt));
    auto db = db::Db::open(data / "sorvik.db");
    // Plain text is not JSON, so the parent's parse check fails and prints it.
    if (!db) return std::string("open failed");
    {
      // The block gives the writer back before the clean-up. 5000 rows of 200 bytes are 1,000,000
      // bytes of content, and page overhead lifts the log above the 1,000,000 checked below.
      auto w = (*db)->writer();
      (void)w->exec("CREATE TABLE filler(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                    "WHERE i < 5000) INSERT INTO filler SELECT randomblob(200) FROM n;");
    }
    json r;
    r["wal_before"] = std::filesystem::file_size(data / "sorvik.db-wal");
    close_cleanup(nullptr, *db, nullptr, data.path());
    // The database is still open here; SQLite removes the log when the last connection closes, so
    // a size of 0 means truncated, not gone.
    r["wal_after"] = std::filesystem::file_size(data / "sorvik.db-wal");
    r["saved"] = std::filesystem::exists(names_dir / "7.names");
    r["unchanged_saved"] = std::filesystem::exists(names_dir / "8.names");
    r["still_dirty"] = changed->dirty.load();
    return r.dump();
  });
  json r = json::parse(out, nullptr, false);
  ASSERT_FALSE(r.is_discarded()) << out;
  EXPECT_GT(r["wal_before"].get<std::uint64_t>(), 1'000'000u);
  EXPECT_EQ(r["wal_after"], 0);
  EXPECT_EQ(r["saved"], true);
  EXPECT_EQ(r["unchanged_saved"], false);
  EXPECT_EQ(r["still_dirty"], false);
}

}  // namespace
}  // namespace sorvik
