// The page in the real window (sorvik under Xvfb, GTK + WebKit): a page whose web process keeps
// ending is reloaded a few times, then the window says so and offers a reload that works.
#include <gtest/gtest.h>

#include <signal.h>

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

std::size_t count_of(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// Kills the page's web processes; true when there were any.
bool kill_page(const App& app) {
  const auto processes = web_processes(app.child.pid());
  for (pid_t p : processes) ::kill(p, SIGKILL);
  return !processes.empty();
}

TEST(WindowPage, APageThatKeepsCrashingEndsInAMessageWithAWorkingReload) {
  sorvik::testing::TempDir tmp;
  XServer x;
  if (auto why = x.start(tmp.path()); !why.empty()) GTEST_SKIP() << why << ": window test not run";
  if (!has_xtest(x.dpy())) GTEST_SKIP() << "Xvfb lacks XTest: window test not run";
  Display* dpy = x.dpy();
  App app = start_app(x, tmp / "app", "en");
  Window w = 0;
  ASSERT_TRUE(wait_until([&] { return viewable(dpy, w = find_window(dpy)); }, 60s)) << app.output();
  ASSERT_TRUE(wait_until([&] { return read_text(app.lang_file()) == "en"; }, 60s)) << app.output();

  // Three crashes within the minute: each time the page is loaded again and runs.
  for (int crash = 1; crash <= 3; ++crash) {
    SCOPED_TRACE("crash " + std::to_string(crash));
    fs::remove(app.lang_file());
    ASSERT_TRUE(kill_page(app)) << "no web process below sorvik";
    ASSERT_TRUE(wait_until([&] { return read_text(app.lang_file()) == "en"; }, 60s))
        << "the page was not reloaded\n" << app.output();
  }
  EXPECT_EQ(count_of(read_text(app.crash_log()), "web process crashed; page reloaded"), 3u);

  // The fourth: no further automatic reload; the window tells what happened instead.
  fs::remove(app.lang_file());
  ASSERT_TRUE(kill_page(app));
  ASSERT_TRUE(wait_until(
      [&] { return read_text(app.crash_log()).find("web process crashed; not reloaded again") != std::string::npos; },
      30s))
      << read_text(app.crash_log()) << app.output();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(web_processes(app.child.pid()).empty()) << "the page was loaded again by itself";
  EXPECT_FALSE(fs::exists(app.lang_file()));
  const Shot message = screenshot(dpy, w);
  if (const char* keep = std::getenv("SORVIK_SMOKE_SHOT")) save_ppm(message, std::string(keep) + ".stopped.ppm");
  EXPECT_GT(dark_pixels(message), 200u) << "the window shows no message";

  // Its button has the focus: Enter loads the page again, which runs.
  XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
  XSync(dpy, False);
  std::this_thread::sleep_for(300ms);
  press_keys(dpy, {XK_Return});
  EXPECT_TRUE(wait_until([&] { return read_text(app.lang_file()) == "en"; }, 60s))
      << "the reload did not bring the page back\n" << app.output();
  EXPECT_NE(read_text(app.crash_log()).find("page reloaded at the user's request"), std::string::npos);
}

#else
TEST(WindowPage, APageThatKeepsCrashingEndsInAMessageWithAWorkingReload) {
  GTEST_SKIP() << "built without Xlib headers (libx11-dev): window test not run";
}
#endif

}  // namespace
