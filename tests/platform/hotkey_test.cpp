// Accelerator texts of the settings and the stand-in service of sessions without X11.
#include <gtest/gtest.h>

#include "platform/hotkey/hotkey.h"

namespace sorvik::hotkey {
namespace {

TEST(Accelerator, ParsesTheSettingsTexts) {
  // Modifiers come out in one fixed order, whatever the text's order: Alt+Shift+F gives
  // <Shift><Alt>f. Case and spaces around the plus do not matter, and keys take their GDK names,
  // as "/" becomes slash.
  struct Case {
    const char* text;
    const char* gtk;
  };
  for (const Case& c : {Case{"CommandOrControl+Shift+Space", "<Control><Shift>space"},
                        Case{"CommandOrControl+Alt+Space", "<Control><Alt>space"},
                        Case{"Alt+Shift+F", "<Shift><Alt>f"},
                        Case{"ctrl + f5", "<Control>F5"},
                        Case{"Super+PageDown", "<Super>Page_Down"},
                        Case{"CmdOrCtrl+Shift+/", "<Control><Shift>slash"},
                        Case{"F12", "F12"}}) {
    auto a = parse_accelerator(c.text);
    ASSERT_TRUE(a) << c.text << ": " << a.error();
    EXPECT_EQ(a->gtk_string(), c.gtk) << c.text;
  }
}

TEST(Accelerator, RefusesWithAReadableReason) {
  // A text needs one key, placed last: "Ctrl+Shift" has none, "Ctrl+A+B" has two, and "A+Ctrl" has
  // it first. F0 and F25 lie just outside the function keys.
  for (const char* text : {"", "Ctrl+", "Ctrl+Shift", "Ctrl+Bogus", "Ctrl+A+B", "F25", "F0", "A+Ctrl", "Ctrl++"}) {
    auto a = parse_accelerator(text);
    ASSERT_FALSE(a) << text;
    EXPECT_FALSE(a.error().empty());
  }
}

TEST(UnavailableShortcuts, ParseButRefuseRegistration) {
  auto s = make_unavailable_shortcuts("no X11 display");
  auto a = s->parse("CommandOrControl+Shift+Space");
  ASSERT_TRUE(a);
  // Parsing works without a display; only registration fails, with the reason given at creation as
  // its error.
  auto r = s->register_shortcut(*a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no X11 display");
  EXPECT_FALSE(s->is_registered(*a));
}

}  // namespace
}  // namespace sorvik::hotkey
