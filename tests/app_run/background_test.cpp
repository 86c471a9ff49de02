// Background settings: the strict file format, the hotkey switch and the settings command.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/background.h"
#include "core/language.h"
#include "fakes.h"
#include "support/testing.h"

namespace sorvik::background {
namespace {

using sorvik::testing::TempDir;
using sorvik::testing::TestApp;

// A refused text gives nullopt as a whole; nothing is salvaged from it. Key order, white space and
// unknown keys do not matter, and a missing hotkey reads the same as an explicit null.
TEST(PrefsFile, ParsesOnlyValidFiles) {
  struct Case {
    const char* text;
    // Two optionals meet here: an empty outer value means the text was refused, while Prefs{false,
    // std::nullopt} is a valid record without a hotkey.
    std::optional<Prefs> want;
  };
  const std::string def(DEFAULT_HOTKEY);
  const Case cases[] = {
      {R"({"keep_in_tray":true,"hotkey":"Alt+Shift+F"})", Prefs{true, "Alt+Shift+F"}},
      {" \n{ \"hotkey\" : null , \"keep_in_tray\" : false }\n ", Prefs{false, std::nullopt}},
      {R"({"keep_in_tray":false})", Prefs{false, std::nullopt}},
      {R"({"keep_in_tray":true,"extra":[1,{"x":2}],"hotkey":"Alt+Shift+F"})", Prefs{true, "Alt+Shift+F"}},
      {R"({"hotkey":"Alt+Shift+F"})", std::nullopt},                       // keep_in_tray missing
      {R"({"keep_in_tray":"yes"})", std::nullopt},                         // wrong type
      {R"({"keep_in_tray":true,"hotkey":5})", std::nullopt},
      {R"({"keep_in_tray":true,"keep_in_tray":false})", std::nullopt},      // repeated key
      {R"({"keep_in_tray":true} x)", std::nullopt},                        // text after the object
      {R"({"keep_in_tray":true,"hotk)", std::nullopt},                     // torn write
      {R"([true])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_prefs(c.text), c.want) << c.text;
  }
  // A repeated key inside an unknown value is not a repeated key of the record.
  EXPECT_TRUE(parse_prefs(R"({"keep_in_tray":true,"x":{"a":1},"y":{"a":2}})"));
}

TEST(PrefsFile, WritesCompactKeysInOrderAndLoadsDefaultsWithoutAValidFile) {
  EXPECT_EQ(prefs_text(Prefs{true, "CommandOrControl+Shift+Space"}),
            R"({"keep_in_tray":true,"hotkey":"CommandOrControl+Shift+Space"})");
  EXPECT_EQ(prefs_text(Prefs{false, std::nullopt}), R"({"keep_in_tray":false,"hotkey":null})");

  TempDir dir;
  // Having no path, having nothing at the path and having a value cut off in the middle all end in
  // the defaults, not in an error.
  EXPECT_EQ(load_prefs(std::nullopt), Prefs{});
  EXPECT_EQ(load_prefs(dir / "background.json"), Prefs{});
  sorvik::testing::write_file(dir / "background.json", R"({"keep_in_tray":tru)");
  // The defaults are spelled out here, because a comparison with Prefs{} would still pass if its
  // initial values changed.
  EXPECT_EQ(load_prefs(dir / "background.json"), (Prefs{true, std::string(DEFAULT_HOTKEY)}));
}

// The arguments after the fake are the old hotkey and the wanted one, and the result is an error
// text or nullopt on success. The steps share one fake, so each starts from the registration the
// last one left.
TEST(RegisterHotkey, RegistersTheNewOneBeforeReleasingTheOld) {
  sorvik::testing::FakeShortcuts s;
  EXPECT_EQ(register_hotkey(s, std::nullopt, "CommandOrControl+Shift+Space"), std::nullopt);
  EXPECT_TRUE(s.registered.contains("<Control><Shift>space"));

  // The fake holds GTK strings, which do not keep the order of the input: Alt+Shift+F is listed
  // with Shift before Alt, and the refusal has to match that spelling exactly.
  s.refuse.insert("<Shift><Alt>f");
  EXPECT_EQ(register_hotkey(s, "CommandOrControl+Shift+Space", "Alt+Shift+F"), "held by another program");
  EXPECT_TRUE(s.registered.contains("<Control><Shift>space"));  // the old one keeps working

  EXPECT_EQ(register_hotkey(s, "CommandOrControl+Shift+Space", "CommandOrControl+Alt+Space"), std::nullopt);
  EXPECT_EQ(s.registered, (std::set<std::string>{"<Control><Alt>space"}));

  EXPECT_EQ(register_hotkey(s, "CommandOrControl+Alt+Space", std::nullopt), std::nullopt);
  EXPECT_TRUE(s.registered.empty());
  EXPECT_TRUE(register_hotkey(s, std::nullopt, "Shift+Nope").has_value());
}

// A test calls start_with before the command, since that puts the State into the store. data is
// declared before app because app takes its path on construction and is destroyed first.
class SettingsCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixes the language, which is not part of the app object, so that the English error texts
    // compared below do not depend on an earlier test.
    exchange_ui_language(1);
    app.desktop->autostart = std::make_shared<autostart::Autostart>(
        config.path() / "autostart" / "sorvik.desktop", "/opt/sorvik/sorvik", std::vector<std::string>{"--hidden"});
  }
  // Builds the state a finished start would leave. The shortcut goes straight into the fake's set,
  // so register_calls counts only what the command itself does.
  void start_with(Prefs prefs, std::optional<std::string> error = std::nullopt) {
    if (prefs.hotkey) {
      if (auto a = hotkey::parse_accelerator(*prefs.hotkey)) app.shortcuts->registered.insert(a->gtk_string());
    }
    app.ctx.store->manage<State>(std::make_shared<State>(std::move(prefs), std::move(error)));
  }
  std::string file() { return sorvik::testing::read_file(data.path() / "background.json"); }
  // Tells a replaced entry from an untouched one, as a new file renamed into place has another
  // inode; 0 means there is no entry.
  ino_t entry_inode() {
    struct stat st {};
    return ::stat((config.path() / "autostart" / "sorvik.desktop").c_str(), &st) == 0 ? st.st_ino : 0;
  }

  TempDir data;
  TempDir config;
  TestApp app{data.path()};
};

TEST_F(SettingsCommand, ReportsTheStateAndTheAutostartEntry) {
  start_with(Prefs{});
  EXPECT_EQ(read_background_settings(app.ctx),
            (BackgroundSettings{true, std::string(DEFAULT_HOTKEY), std::nullopt, false}));
  auto r = set_background_settings(app.ctx, false, std::string(DEFAULT_HOTKEY), true);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (BackgroundSettings{false, std::string(DEFAULT_HOTKEY), std::nullopt, true}));
  EXPECT_EQ(to_json(*r).dump(),
            R"({"keep_in_tray":false,"hotkey":"CommandOrControl+Shift+Space","hotkey_error":null,"autostart":true})");
  EXPECT_NE(sorvik::testing::read_file(config.path() / "autostart" / "sorvik.desktop").find("--hidden"),
            std::string::npos);
}

TEST_F(SettingsCommand, SameHotkeyWithoutErrorRegistersNothingButRewritesTheFile) {
  start_with(Prefs{});
  auto r = set_background_settings(app.ctx, true, std::string(DEFAULT_HOTKEY), false);
  ASSERT_TRUE(r);
  // No error is held and the hotkey is the same, so there is nothing to retry; the file did not
  // exist before, so its text proves the write.
  EXPECT_EQ(app.shortcuts->register_calls, 0);
  EXPECT_EQ(file(), R"({"keep_in_tray":true,"hotkey":"CommandOrControl+Shift+Space"})");
}

TEST_F(SettingsCommand, SameHotkeyWithAnErrorHeldRetriesAndClearsTheError) {
  start_with(Prefs{true, "Alt+Shift+F"}, "held by another program");
  // start_with registered the shortcut; clearing it gives the state after a refusal, with the
  // hotkey kept but not registered.
  app.shortcuts->registered.clear();
  auto r = set_background_settings(app.ctx, true, "Alt+Shift+F", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(app.shortcuts->register_calls, 1);
  EXPECT_EQ(r->hotkey_error, std::nullopt);
  EXPECT_EQ(r->hotkey, "Alt+Shift+F");
}

TEST_F(SettingsCommand, NullHotkeyReleasesTheOldOne) {
  start_with(Prefs{});
  auto r = set_background_settings(app.ctx, true, std::nullopt, false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(app.shortcuts->registered.empty());
  EXPECT_EQ(r->hotkey, std::nullopt);
  EXPECT_EQ(r->hotkey_error, std::nullopt);
  EXPECT_EQ(file(), R"({"keep_in_tray":true,"hotkey":null})");
}

// A refusal is not a failed command: the result carries the old hotkey with the error, and the
// file gets the old hotkey too.
TEST_F(SettingsCommand, RefusedHotkeyKeepsThePreviousOneWithTheError) {
  start_with(Prefs{});
  app.shortcuts->refuse.insert("<Shift><Alt>f");
  auto r = set_background_settings(app.ctx, true, "Alt+Shift+F", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hotkey, std::string(DEFAULT_HOTKEY));
  EXPECT_EQ(r->hotkey_error, "held by another program");
  EXPECT_TRUE(app.shortcuts->registered.contains("<Control><Shift>space"));
  EXPECT_EQ(file(), R"({"keep_in_tray":true,"hotkey":"CommandOrControl+Shift+Space"})");
}

// With no earlier hotkey to fall back on, the refused one is kept with its error, so asking for it
// again leads to a retry.
TEST_F(SettingsCommand, RefusedFirstHotkeyIsStillSaved) {
  start_with(Prefs{true, std::nullopt});
  app.shortcuts->refuse.insert("<Shift><Alt>f");
  auto r = set_background_settings(app.ctx, true, "Alt+Shift+F", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hotkey, "Alt+Shift+F");
  EXPECT_EQ(r->hotkey_error, "held by another program");
  EXPECT_EQ(file(), R"({"keep_in_tray":true,"hotkey":"Alt+Shift+F"})");
}

TEST_F(SettingsCommand, InvalidShortcutChangesNothing) {
  start_with(Prefs{});
  // All three values differ from the current state, so a step run before the shortcut check would
  // show.
  auto r = set_background_settings(app.ctx, false, "Ctrl+Bogus", true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("Invalid shortcut: ")) << r.error().text();
  EXPECT_EQ(entry_inode(), 0u);  // start at login untouched
  EXPECT_FALSE(std::filesystem::exists(data.path() / "background.json"));
  EXPECT_TRUE(read_background_settings(app.ctx).keep_in_tray);
}

TEST_F(SettingsCommand, AutostartIsSwitchedOnlyWhenItDiffers) {
  start_with(Prefs{});
  ASSERT_TRUE(set_background_settings(app.ctx, true, std::string(DEFAULT_HOTKEY), true));
  const ino_t first = entry_inode();
  ASSERT_NE(first, 0u);
  ASSERT_TRUE(set_background_settings(app.ctx, true, std::string(DEFAULT_HOTKEY), true));
  EXPECT_EQ(entry_inode(), first);  // not rewritten
  auto off = set_background_settings(app.ctx, true, std::string(DEFAULT_HOTKEY), false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->autostart);
}

TEST_F(SettingsCommand, AutostartFailureLeavesHotkeyAndFile) {
  start_with(Prefs{});
  // A plain file at the folder's path makes writing the entry fail. Hotkey and file are untouched
  // afterwards, so start at login has to be switched before both.
  sorvik::testing::write_file(config.path() / "autostart", "a file where the folder should be");
  auto r = set_background_settings(app.ctx, false, std::nullopt, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("Couldn't change start at login: ")) << r.error().text();
  EXPECT_TRUE(app.shortcuts->registered.contains("<Control><Shift>space"));
  EXPECT_FALSE(std::filesystem::exists(data.path() / "background.json"));
}

TEST_F(SettingsCommand, SaveFailureKeepsTheOldValuesInMemory) {
  start_with(Prefs{});
  // The data folder would lie below a path that becomes a plain file on the next line, so saving
  // cannot succeed.
  TestApp broken{data.path() / "not-a-folder" / "x"};
  sorvik::testing::write_file(data.path() / "not-a-folder", "");
  broken.desktop->autostart = app.desktop->autostart;
  broken.ctx.store->manage<State>(std::make_shared<State>(Prefs{}, std::nullopt));
  broken.shortcuts->registered.insert("<Control><Shift>space");
  auto r = set_background_settings(broken.ctx, false, std::nullopt, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Couldn't save settings (check disk space and permissions)");
  EXPECT_TRUE(broken.shortcuts->registered.empty());  // the hotkey was already switched
  // The State takes new values only after a successful save, so it still names the old hotkey
  // although that is released.
  auto now = read_background_settings(broken.ctx);
  EXPECT_TRUE(now.keep_in_tray);
  EXPECT_EQ(now.hotkey, std::string(DEFAULT_HOTKEY));
}

TEST_F(SettingsCommand, AnExistingFileIsReplacedWholeNeverTorn) {
  start_with(Prefs{});
  sorvik::testing::write_file(data.path() / "background.json", R"({"keep_in_tray":true,"hotkey":null})");
  ASSERT_TRUE(set_background_settings(app.ctx, false, "Alt+Shift+F", false));
  EXPECT_EQ(parse_prefs(file()), (Prefs{false, "Alt+Shift+F"}));
  for (const auto& e : std::filesystem::directory_iterator(data.path())) {
    EXPECT_EQ(e.path().filename(), "background.json");  // no temporary file left behind
  }
}

}  // namespace
}  // namespace sorvik::background
