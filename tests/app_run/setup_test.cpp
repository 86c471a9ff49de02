// The setup sequence on a real data folder and a real database; each start runs in a child
// process because setup fixes process-wide values once.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "app/background.h"
#include "core/language.h"
#include "core/private_files.h"
#include "core/process.h"
#include "app/setup.h"
#include "fakes.h"
#include "support/testing.h"

namespace sorvik {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sorvik::testing::TempDir;
using sorvik::testing::TestApp;

// What one start gets from its surroundings; the defaults are a plain start with a working tray.
// Tests fill it by position, so {{"sorvik"}, true, true} means args, tray, tray_fails, and
// swapping the two flags would silently change those starts.
struct StartOptions {
  std::vector<std::string> args = {"sorvik"};
  bool tray = true;
  // Read only inside the make_tray fake, so it has no effect while tray is false.
  bool tray_fails = false;
};

// One start in a child process; what it saw, as JSON.
json start(const fs::path& data_dir, const StartOptions& opt = {}) {
  // Variables set in the child are lost with it, so whatever a test wants to check has to go into
  // the returned JSON text.
  const std::string out = sorvik::testing::in_child([&] {
    exchange_ui_language(0);  // a process starts in Korean
    ::setenv("XDG_DATA_HOME", data_dir.parent_path().c_str(), 1);  // keep the user's folders out
    TestApp app(data_dir, /*with_runtime=*/true);
    app.desktop->args = opt.args;
    std::vector<std::string> tray_items;
    if (opt.tray) {
      // Stands in for the desktop's tray: it records each menu entry as "id=text" and reports
      // success with a null icon, or fails before recording anything.
      app.desktop->make_tray = [&](tray::TrayOptions o) -> Result<std::shared_ptr<tray::TrayIcon>> {
        if (opt.tray_fails) return fail(AppError::shell("no status notifier"));
        for (const auto& i : o.menu) tray_items.push_back(i.id + "=" + i.text);
        return std::shared_ptr<tray::TrayIcon>();
      };
    }
    auto status = setup_app(app.ctx);
    // Fetched even when setup failed. If it is null, the keys filled from it below are left out of
    // the result.
    auto state = app.ctx.store->get<background::State>();
    json r;
    r["ok"] = status.has_value();
    r["error"] = status ? "" : status.error().text();
    r["visible"] = app.host->visible;
    r["ops"] = app.host->take_ops();
    r["registered"] = app.shortcuts->registered;
    r["app_state"] = app.ctx.store->get<AppState>() != nullptr && app.ctx.store->get<AppState>()->db != nullptr;
    r["close_listener"] = static_cast<bool>(app.host->close_handler);
    r["lang"] = ui_language();
    r["tray"] = tray_items;
    if (state) {
      r["keep_in_tray"] = state->prefs.keep_in_tray;
      r["hotkey"] = state->prefs.hotkey ? json(*state->prefs.hotkey) : json(nullptr);
      r["hotkey_error"] = state->hotkey_error ? json(*state->hotkey_error) : json(nullptr);
    }
    r["names_dir"] = private_files::shown_path(NAMES_DIR.get().value_or("")).string();
    // Wait for the folder set-up task to give its unit back.
    for (int i = 0; i < 1000 && NAMES_LOADING.load() != 0; ++i) ::usleep(10000);
    // The wait above gives up after 1000 sleeps of 10 ms, about ten seconds. A unit still held
    // then shows up here as a nonzero count, so a test comparing it with 0 fails instead of
    // hanging.
    r["names_loading"] = NAMES_LOADING.load();
    return r.dump();
  });
  auto j = json::parse(out, nullptr, false);
  // EXPECT, because the ASSERT macros need a function returning void. Parsing is told not to
  // throw, so broken output arrives as a discarded value and is printed here.
  EXPECT_FALSE(j.is_discarded()) << out;
  return j;
}

TEST(Setup, FirstStartCreatesTheDataFolderAndShowsTheWindow) {
  TempDir home;
  // The test itself makes neither "share" nor "app.sorvik", so the start has to cope with both
  // levels missing.
  const fs::path data = home.path() / "share" / "app.sorvik";
  json r = start(data);
  ASSERT_TRUE(r["ok"]) << r["error"];
  EXPECT_TRUE(fs::is_regular_file(data / "sorvik.db"));
  const std::string log = sorvik::testing::read_file(data / "crash.log");
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\[\d+\] startup 9\.34\.5\n)"))) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\] timing db_open=\d+ms\n)"))) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\] timing setup_total=\d+ms\n)"))) << log;
  EXPECT_EQ(r["registered"], json({"<Control><Shift>space"}));
  EXPECT_EQ(r["hotkey_error"], nullptr);
  EXPECT_EQ(r["keep_in_tray"], true);
  EXPECT_EQ(r["visible"], true);
  // Array comparison is ordered: the window is shown first, then unminimized, then focused, with
  // no further operation recorded.
  EXPECT_EQ(r["ops"], json({"show", "unminimize", "focus"}));
  EXPECT_EQ(r["app_state"], true);
  EXPECT_EQ(r["close_listener"], true);
  // Korean, because the child begins with language 0 and the folder holds no lang file.
  EXPECT_EQ(r["tray"], json({"open=Sorvik 열기", "quit=종료"}));
  EXPECT_EQ(r["names_dir"], (data / "names").string());
  EXPECT_EQ(r["names_loading"], 0);
}

TEST(Setup, GarbageDatabaseIsMovedAsideAndAFreshOneCreated) {
  TempDir data;
  const std::string garbage(4096, 'x');
  sorvik::testing::write_file(data / "sorvik.db", garbage);
  json r = start(data.path());
  ASSERT_TRUE(r["ok"]) << r["error"];
  int backups = 0;
  // The digits in the backup's name are not known beforehand, so the folder is searched by
  // pattern. The count rules out both a lost file and a second backup.
  for (const auto& e : fs::directory_iterator(data.path())) {
    const std::string name = e.path().filename().string();
    if (std::regex_match(name, std::regex(R"(sorvik\.backup\.\d+\.db)"))) {
      ++backups;
      EXPECT_EQ(sorvik::testing::read_file(e.path()), garbage);  // the user's file is kept
    }
  }
  EXPECT_EQ(backups, 1);
  EXPECT_NE(sorvik::testing::read_file(data / "sorvik.db"), garbage);
  EXPECT_NE(sorvik::testing::read_file(data / "crash.log").find("] db-reset "), std::string::npos);
}

// A start removes what saves killed mid-write left (our own temporary names only): the name
// stores' "{id}.{pid}.{n}.tmp" and the data folder's "*.json.tmp". Everything else stays.
TEST(Setup, StaleTemporariesOfOurOwnNamingAreRemoved) {
  TempDir data;
  const fs::path names = data / "names";
  fs::create_directories(names);
  const std::vector<fs::path> stale = {names / "7.4242.0.tmp", names / "12.99999.31.tmp",
                                       data / "folders-snapshot.json.tmp", data / "excludes.json.tmp"};
  // Several of these miss the patterns only narrowly: "notes.tmp" has no numbers, "7.x.1.tmp" has
  // a letter where the pid belongs, and "mine.tmp" lacks the ".json" part.
  const std::vector<fs::path> kept = {names / "7.names", names / "7.none", names / "notes.tmp", names / "7.x.1.tmp",
                                      data / "mine.tmp", data / "folders-snapshot.json"};
  for (const auto& p : stale) sorvik::testing::write_file(p, std::string(1000, 'z'));
  for (const auto& p : kept) sorvik::testing::write_file(p, "keep");
  fs::create_directories(names / "3.4.5.tmp");  // a folder is never deleted
  json r = start(data.path());
  ASSERT_TRUE(r["ok"]) << r["error"];
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_directory(names / "3.4.5.tmp"));
}

TEST(Setup, HiddenStartHonoursTheShowNextStartMarkerOnce) {
  // The starts share this folder and their order matters: hidden without a marker, shown with one,
  // then hidden again because the second start used the marker up.
  TempDir data;
  const StartOptions hidden{{"sorvik", "--hidden"}};
  EXPECT_EQ(start(data.path(), hidden)["visible"], false);

  sorvik::testing::write_file(data / "show-next-start", "");
  EXPECT_EQ(start(data.path(), hidden)["visible"], true);
  EXPECT_FALSE(fs::exists(data / "show-next-start"));

  EXPECT_EQ(start(data.path(), hidden)["visible"], false);
  // The switch must be exact.
  EXPECT_EQ(start(data.path(), {{"sorvik", "--Hidden"}})["visible"], true);
}

TEST(Setup, BackgroundFileVariants) {
  struct Case {
    const char* file;
    bool keep_in_tray;
    json hotkey;
    json registered;
  };
  // Leaving out hotkey means none, but leaving out keep_in_tray drops the whole file:
  // {"hotkey":"Alt+Shift+F"} ends with the default Shift+Space combination although the fourth
  // case accepts the same hotkey. Text cut off in the middle gives the same defaults.
  const Case cases[] = {
      {R"({"keep_in_tray":false,"hotkey":null})", false, nullptr, json::array()},
      {R"({"keep_in_tray":false})", false, nullptr, json::array()},
      {R"({"hotkey":"Alt+Shift+F"})", true, "CommandOrControl+Shift+Space", {"<Control><Shift>space"}},
      {R"({"keep_in_tray":true,"hotkey":"Alt+Shift+F"})", true, "Alt+Shift+F", {"<Shift><Alt>f"}},
      {"{\"keep_in_tray\":true,\"hotkey\":\"Alt+Sh", true, "CommandOrControl+Shift+Space", {"<Control><Shift>space"}},
  };
  for (const auto& c : cases) {
    TempDir data;
    sorvik::testing::write_file(data / "background.json", c.file);
    json r = start(data.path());
    ASSERT_TRUE(r["ok"]) << r["error"];
    EXPECT_EQ(r["keep_in_tray"], c.keep_in_tray) << c.file;
    EXPECT_EQ(r["hotkey"], c.hotkey) << c.file;
    EXPECT_EQ(r["hotkey_error"], nullptr) << c.file;
    EXPECT_EQ(r["registered"], c.registered) << c.file;
  }
}

TEST(Setup, RefusedHotkeyKeepsTheErrorAndTheAppRuns) {
  TempDir data;
  sorvik::testing::write_file(data / "background.json", R"({"keep_in_tray":true,"hotkey":"Ctrl+Bogus"})");
  json r = start(data.path());
  ASSERT_TRUE(r["ok"]);
  // The refused text stays in the preferences beside its error, and the empty registered list
  // shows that the default hotkey is not used in its place.
  EXPECT_EQ(r["hotkey"], "Ctrl+Bogus");
  EXPECT_TRUE(r["hotkey_error"].is_string());
  EXPECT_EQ(r["registered"], json::array());
}

TEST(Setup, LanguageFileDecidesTheTrayTexts) {
  struct Case {
    const char* lang;
    int value;
    const char* open;
  };
  // Surrounding white space is ignored but case is not: "en\n" selects 1 and " ja " selects 2,
  // while "EN" is not recognised and leaves the Korean 0.
  for (const Case& c : {Case{"en\n", 1, "open=Open Sorvik"}, Case{"EN", 0, "open=Sorvik 열기"},
                        Case{" ja ", 2, "open=Sorvik を開く"}}) {
    TempDir data;
    sorvik::testing::write_file(data / "lang", c.lang);
    json r = start(data.path());
    EXPECT_EQ(r["lang"], c.value) << c.lang;
    EXPECT_EQ(r["tray"][0], c.open) << c.lang;
  }
}

TEST(Setup, TrayFailureFailsSetupButNoTrayAtAllDoesNot) {
  TempDir data;
  json failed = start(data.path(), {{"sorvik"}, true, true});
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["error"], "shell: no status notifier");
  // The failure the shell turns into exit code 101 leaves its block in the log.
  const std::string log = sorvik::testing::read_file(data / "crash.log");
  EXPECT_NE(log.find("\n==== PANIC @ "), std::string::npos) << log;
  EXPECT_NE(log.find("\nmessage: Failed to setup app: shell: no status notifier\n"), std::string::npos) << log;

  TempDir other;
  // With tray false, make_tray is never replaced by the recording fake. A separate folder keeps
  // the failed start's files out of this one.
  json headless = start(other.path(), {{"sorvik"}, false, false});
  EXPECT_EQ(headless["ok"], true);
  EXPECT_EQ(headless["visible"], true);
}

}  // namespace
}  // namespace sorvik
