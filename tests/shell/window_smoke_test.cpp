// Smoke test of the real window: sorvik under Xvfb shows its page in GTK + WebKit, the page
// reaches the native side (it reports its language), a screenshot of the window shows rendered
// Korean text rather than an empty surface, the page comes back after its web process is
// killed, the global hotkey toggles the window again and again, and in this session, which has
// no status-notifier host to show a tray icon, the window's close button ends the program
// through the close sequence with exit code 0.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "support/testing.h"
#include "x_session.h"

#ifdef SORVIK_HAVE_X11
#include <X11/keysym.h>
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#ifdef SORVIK_HAVE_X11

using namespace sorvik::testing::x11;

TEST(WindowSmoke, PageRendersAndCloseSequenceEndsWithZero) {
  sorvik::testing::TempDir tmp;
  XServer x;
  if (auto why = x.start(tmp.path()); !why.empty()) GTEST_SKIP() << why << ": window smoke test not run";
  auto fonts = sorvik::testing::run_process("/usr/bin/fc-list", {":lang=ko", "family"});
  ASSERT_NE(fonts.out.find("Nanum"), std::string::npos) << "fonts-nanum must be installed for Korean text";
  Display* dpy = x.dpy();
  App app = start_app(x, tmp.path());

  Window w = 0;
  ASSERT_TRUE(wait_until([&] { return viewable(dpy, w = find_window(dpy)); }, 60s))
      << "no visible window titled Sorvik\n"
      << app.output();

  // The page's main component ran in the window and told the native side its language.
  const auto lang_file = app.lang_file();
  ASSERT_TRUE(wait_until([&] { return read_text(lang_file) == "ko"; }, 60s))
      << "the page did not report Korean; lang file: '" << read_text(lang_file) << "'\n"
      << app.output();

  // Rendered text: beside the background, many pixels of dark ink (glyphs), in the Korean page.
  Shot shot;
  std::size_t ink = 0;
  wait_until([&] {
    shot = screenshot(dpy, w);
    ink = dark_pixels(shot);
    return ink > 200;
  }, 30s);
  // SORVIK_SMOKE_SHOT=path keeps the screenshot (PPM) for a look at what the window showed.
  if (const char* keep = std::getenv("SORVIK_SMOKE_SHOT")) save_ppm(shot, keep);
  ASSERT_GE(shot.width, 900);
  ASSERT_GE(shot.height, 600);
  EXPECT_GT(ink, 200u) << "the window shows no text";

  // The page's web process dies: the window loads the page again in a new one, says so in
  // crash.log, and the page runs again (it reports its language anew) with a notice.
  const auto before = web_processes(app.child.pid());
  ASSERT_FALSE(before.empty()) << "no web process below sorvik";
  fs::remove(lang_file);
  for (pid_t p : before) ::kill(p, SIGKILL);
  EXPECT_TRUE(wait_until(
      [&] { return read_text(app.crash_log()).find("web process crashed; page reloaded") != std::string::npos; }, 30s))
      << read_text(app.crash_log()) << app.output();
  EXPECT_TRUE(wait_until([&] { return read_text(lang_file) == "ko"; }, 60s)) << "the reloaded page did not run\n"
                                                                             << app.output();
  std::this_thread::sleep_for(1500ms);  // the notice slides in
  if (const char* keep = std::getenv("SORVIK_SMOKE_SHOT"))
    save_ppm(screenshot(dpy, w), std::string(keep) + ".recovered.ppm");

  if (has_xtest(dpy)) {
    // The global hotkey toggles the window as long as it is used: it hides the window that is in
    // front (its own key grab takes the focus events away as the key goes down, and a window it
    // shows gets its focus during that grab), and shows the hidden one.
    XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
    XSync(dpy, False);
    std::this_thread::sleep_for(500ms);  // the focus change reaches the window's event loop
    for (int press = 1; press <= 6; ++press) {
      const bool hides = press % 2 == 1;
      press_keys(dpy, {XK_Control_L, XK_Shift_L, XK_space});
      EXPECT_TRUE(wait_until([&] { return viewable(dpy, w) != hides; }, 10s))
          << "press " << press << " did not " << (hides ? "hide" : "show") << " the window\n"
          << app.output();
      std::this_thread::sleep_for(300ms);  // the key's release ends the grab
    }
  }

  // The close button: with no tray icon to come back from, "keep in tray" (the default) does not
  // hold, and the close sequence ends the process with 0.
  send_close(dpy, w);
  auto code = app.child.wait_exit(30s);
  ASSERT_TRUE(code.has_value()) << "closing the window did not end sorvik\n" << app.output();
  EXPECT_EQ(*code, 0) << app.output();
  EXPECT_NE(app.output().find("[close] cleanup"), std::string::npos) << "the close sequence did not run\n"
                                                                     << app.output();
}

#else
TEST(WindowSmoke, PageRendersAndCloseSequenceEndsWithZero) {
  GTEST_SKIP() << "built without Xlib headers (libx11-dev): window smoke test not run";
}
#endif

}  // namespace
