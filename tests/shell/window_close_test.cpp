// Closing the real window, again and again: each start of sorvik under Xvfb ends through the
// close sequence with exit code 0 and no X error. Before each close, windows of another client
// take the focus from the window and are destroyed at once, as a window manager's frames and
// popups are; the window's focus tracking asks the X server about such windows while they go.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/testing.h"
#include "x_session.h"

namespace {

using namespace std::chrono_literals;

#ifdef SORVIK_HAVE_X11

using namespace sorvik::testing::x11;

int ignore_errors(Display*, XErrorEvent*) { return 0; }

// Gives the focus to `w`, then to a window of this client that is destroyed at once.
void focus_passes_through_dying_windows(Display* dpy, Window w, int rounds) {
  auto old = XSetErrorHandler(ignore_errors);
  for (int i = 0; i < rounds; ++i) {
    XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
    Window passing = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 10, 10, 40, 40, 0, 0, 0);
    XMapWindow(dpy, passing);
    XSync(dpy, False);
    XSetInputFocus(dpy, passing, RevertToParent, CurrentTime);
    XSync(dpy, False);
    XDestroyWindow(dpy, passing);
    XSync(dpy, False);
  }
  XSetErrorHandler(old);
}

TEST(WindowClose, EveryCloseEndsWithZeroAndNoXError) {
  sorvik::testing::TempDir tmp;
  XServer x;
  if (auto why = x.start(tmp.path()); !why.empty()) GTEST_SKIP() << why << ": window close test not run";
  Display* dpy = x.dpy();

  for (int run = 1; run <= 4; ++run) {
    SCOPED_TRACE("start " + std::to_string(run));
    App app = start_app(x, tmp / ("run" + std::to_string(run)), "en");
    Window w = 0;
    ASSERT_TRUE(wait_until([&] { return viewable(dpy, w = find_window(dpy)); }, 60s)) << app.output();
    ASSERT_TRUE(wait_until([&] { return read_text(app.lang_file()) == "en"; }, 60s)) << app.output();

    focus_passes_through_dying_windows(dpy, w, 150);
    XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
    XSync(dpy, False);
    std::this_thread::sleep_for(200ms);
    send_close(dpy, w);

    auto code = app.child.wait_exit(30s);
    ASSERT_TRUE(code.has_value()) << "closing the window did not end sorvik\n" << app.output();
    const std::string out = app.output();
    EXPECT_EQ(*code, 0) << out;
    EXPECT_EQ(out.find("X Window System error"), std::string::npos) << out;
    EXPECT_NE(out.find("[close] cleanup"), std::string::npos) << "the close sequence did not run\n" << out;
    // The next start must not meet this one's window.
    ASSERT_TRUE(wait_until([&] { return find_window(dpy) == 0; }, 10s));
  }
}

#else
TEST(WindowClose, EveryCloseEndsWithZeroAndNoXError) {
  GTEST_SKIP() << "built without Xlib headers (libx11-dev): window close test not run";
}
#endif

}  // namespace
