// Tray, hotkey, second-start and deep-link callbacks against a recording window.
#include <gtest/gtest.h>

#include "core/language.h"
#include "app/window_callbacks.h"
#include "fakes.h"

namespace sorvik {
namespace {

using sorvik::testing::TestApp;

// A press acts on the window's state: hidden shows it, visible and focused hides it. take_ops also
// empties the record, so each check sees only the operations since the last one.
TEST(Hotkey, TogglesTheWindowAndFocusesTheSearchBox) {
  TestApp app(std::nullopt);
  // One key stroke brings a press and a release; if both toggled, the window would open and close
  // again at once.
  on_global_shortcut(app.ctx, hotkey::ShortcutState::Released);
  EXPECT_TRUE(app.host->take_ops().empty());

  on_global_shortcut(app.ctx, hotkey::ShortcutState::Pressed);
  EXPECT_EQ(app.host->take_ops(), (std::vector<std::string>{"show", "unminimize", "focus"}));
  EXPECT_EQ(app.host->scripts, (std::vector<std::string>{std::string(SUMMON_SCRIPT)}));

  on_global_shortcut(app.ctx, hotkey::ShortcutState::Pressed);
  EXPECT_EQ(app.host->take_ops(), (std::vector<std::string>{"hide"}));

  // Open but behind other windows: brought forward, not hidden.
  app.host->visible = true;
  app.host->focused = false;
  on_global_shortcut(app.ctx, hotkey::ShortcutState::Pressed);
  EXPECT_EQ(app.host->take_ops(), (std::vector<std::string>{"show", "unminimize", "focus"}));
}

TEST(Tray, OnlyALeftClickReleaseShowsTheWindow) {
  TestApp app(std::nullopt);
  using K = tray::IconEvent::Kind;
  using B = tray::MouseButton;
  using S = tray::ButtonState;
  // Each event differs from the accepted one in a single field: the button, the state, or the kind
  // in the last two.
  for (const tray::IconEvent& e : {tray::IconEvent{K::Click, B::Right, S::Up}, tray::IconEvent{K::Click, B::Left, S::Down},
                                   tray::IconEvent{K::DoubleClick, B::Left, S::Up}, tray::IconEvent{K::Enter, B::Left, S::Up}}) {
    on_tray_icon_event(app.ctx, e);
  }
  EXPECT_TRUE(app.host->take_ops().empty());
  on_tray_icon_event(app.ctx, {K::Click, B::Left, S::Up});
  EXPECT_EQ(app.host->take_ops(), (std::vector<std::string>{"show", "unminimize", "focus"}));
  on_menu_event(app.ctx, "open");
  EXPECT_EQ(app.host->take_ops().size(), 3u);
  on_menu_event(app.ctx, "other");
  EXPECT_TRUE(app.host->take_ops().empty());
}

TEST(Tray, MenuFollowsTheLanguageAndIsRebuiltOnTheIcon) {
  struct RecordingTray : tray::TrayIcon {
    std::string id_ = "main";
    std::vector<tray::MenuItem> items;
    const std::string& id() const override { return id_; }
    bool shown() const override { return true; }
    Status set_menu(const std::vector<tray::MenuItem>& m) override {
      items = m;
      return {};
    }
  };
  // The language outlives the test, so the old value is kept and put back at the end. The ids stay
  // open and quit in Japanese too, because on_menu_event goes by id, not by text.
  const auto old = exchange_ui_language(2);
  auto menu = build_tray_menu();
  ASSERT_EQ(menu.size(), 2u);
  EXPECT_EQ(menu[0].id, "open");
  EXPECT_EQ(menu[0].text, "Sorvik を開く");
  EXPECT_EQ(menu[1].id, "quit");
  EXPECT_EQ(menu[1].text, "終了");

  TestApp app(std::nullopt);
  auto icon = std::make_shared<RecordingTray>();
  app.desktop->tray = icon;
  exchange_ui_language(1);
  // The menu texts are fixed when the menu is built, so the icon needs a rebuild after the
  // language changes.
  rebuild_tray_menu(app.ctx);
  ASSERT_EQ(icon->items.size(), 2u);
  EXPECT_EQ(icon->items[0].text, "Open Sorvik");
  EXPECT_EQ(icon->items[1].text, "Quit");
  exchange_ui_language(old);
}

TEST(SecondStart, LinkArgumentReachesTheHandlerAndShowsTheWindow) {
  TestApp app(std::nullopt);
  std::vector<std::string> opened;
  // The link goes from on_second_instance to the listener, from there to on_deep_link as a JSON
  // list, and then to this handler, still percent-encoded.
  app.desktop->deep_link_handler = [&](const AppContext&, const std::string& url) { opened.push_back(url); };
  app.desktop->deep_link_listener = [&](const std::vector<std::string>& urls) {
    on_deep_link(app.ctx, nlohmann::json(urls));
  };
  const std::string link = "sorvik://open?path=%2Fhome%2Fu%2Fa%20b.txt";
  on_second_instance(app.ctx, {"/usr/bin/sorvik", link}, "/");
  EXPECT_EQ(opened, (std::vector<std::string>{link}));
  // The link event itself does not show the window; the second start does.
  EXPECT_EQ(app.host->take_ops(), (std::vector<std::string>{"unminimize", "focus", "show", "unminimize", "focus"}));

  // A third argument disqualifies even a valid link, and https is a foreign scheme. Each start
  // still shows the window with three operations, which makes 6.
  on_second_instance(app.ctx, {"/usr/bin/sorvik", link, "extra"}, "/");
  on_second_instance(app.ctx, {"/usr/bin/sorvik", "https://example.org"}, "/");
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(app.host->take_ops().size(), 6u);  // shown twice, nothing opened
}

TEST(DeepLink, PayloadThatIsNotAListOfTextsIsIgnored) {
  TestApp app(std::nullopt);
  int calls = 0;
  app.desktop->deep_link_handler = [&](const AppContext&, const std::string&) { ++calls; };
  on_deep_link(app.ctx, nlohmann::json("sorvik://open?path=x"));
  // One element that is not text voids the whole list, so the valid link before it is not opened
  // either.
  on_deep_link(app.ctx, nlohmann::json::array({"sorvik://open?path=x", 5}));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(app.host->take_ops().empty());
  on_deep_link(app.ctx, nlohmann::json::array({"sorvik://open?path=x", "sorvik://open?path=y"}));
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(app.host->visible);
}

TEST(DeepLink, LinksOfACommandLine) {
  // The scheme is matched without regard to case and the link comes back as it was typed; sorvikx
  // shows that a longer scheme does not count.
  EXPECT_EQ(links_of_args({"sorvik", "SORVIK://open?path=x"}), (std::vector<std::string>{"SORVIK://open?path=x"}));
  EXPECT_TRUE(links_of_args({"sorvik", "--hidden"}).empty());
  EXPECT_TRUE(links_of_args({"sorvik", "sorvikx://open"}).empty());
  EXPECT_TRUE(links_of_args({"sorvik"}).empty());
}

}  // namespace
}  // namespace sorvik
