// The page in the real window (sorvik under Xvfb, GTK + WebKit): a page whose web process keeps
// ending is reloaded a few times, then the window says so and offers a reload that works; and
// the page's tooltips are its own: resting the pointer on the location button never puts a
// toolkit tooltip window over the page, so "+ Add folder" under it opens the folder picker every
// time, and no empty tooltip box stays behind; and after the folder picker the keyboard's text
// goes on in the search box.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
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

// A box in window pixels.
struct Box {
  int left = 0, top = 0, right = 0, bottom = 0;
  int cx() const { return (left + right) / 2; }
  int cy() const { return (top + bottom) / 2; }
};

// The page's accent colour (light or dark palette), filling a button.
bool accent(std::uint32_t px) {
  auto near = [](std::uint32_t p, int r, int g, int b) {
    return std::abs(static_cast<int>(p >> 16 & 0xff) - r) <= 8 && std::abs(static_cast<int>(p >> 8 & 0xff) - g) <= 8 &&
           std::abs(static_cast<int>(p & 0xff) - b) <= 8;
  };
  return near(px, 0, 102, 204) || near(px, 41, 151, 255);
}

// "+ Add folder", the one wide button filled with the accent colour (the open locations popover):
// the rows of the top 300 pixels holding a run of 200 or more accent pixels.
std::optional<Box> add_folder_button(const Shot& s) {
  std::optional<Box> box;
  int rows = 0;
  for (int y = 0; y < std::min(300, s.height); ++y) {
    int run = 0, best = 0, best_end = 0;
    for (int x = 0; x < s.width; ++x) {
      run = accent(s.at(x, y)) ? run + 1 : 0;
      if (run > best) best = run, best_end = x;
    }
    if (best < 200) continue;
    ++rows;
    if (!box) box = Box{best_end - best + 1, y, best_end, y};
    box->bottom = y;
  }
  if (rows < 12) return std::nullopt;
  return box;
}

// The page behind a dialog is dimmed: its empty lower left is no longer white. (Not its middle: a
// dialog that lists many drives, which other programs' mounts give, covers that in white.)
bool page_dimmed(const Shot& s) {
  const auto px = s.at(s.width / 8, s.height * 3 / 4);
  return (px >> 16 & 0xff) < 0xf0 || (px & 0xff) < 0xf0;
}

// Pixels that differ between two shots of one size inside a box.
std::size_t changed(const Shot& a, const Shot& b, Box box) {
  std::size_t n = 0;
  for (int y = std::max(0, box.top); y < std::min(a.height, box.bottom); ++y)
    for (int x = std::max(0, box.left); x < std::min(a.width, box.right); ++x)
      if (a.at(x, y) != b.at(x, y)) ++n;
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
    ASSERT_TRUE(wait_until([&] { return read_text(app.lang_file()) == "en"; }, 60s)) << "the page was not reloaded\n"
                                                                                     << app.output();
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
      << "the reload did not bring the page back\n"
      << app.output();
  EXPECT_NE(read_text(app.crash_log()).find("page reloaded at the user's request"), std::string::npos);
}

// The waits of these tests have the margin of a loaded machine (other suites and builds beside
// them): what a page needs a moment for is waited for, up to this long.
constexpr auto kPageMoment = 60s;

// Two shots a little apart that agree inside the box: whatever was being drawn there is done.
bool settled(Display* dpy, Window w, Box box) {
  const Shot a = screenshot(dpy, w);
  std::this_thread::sleep_for(200ms);
  return changed(a, screenshot(dpy, w), box) == 0;
}

// A first start: the drives of this machine may be offered first ("Later" by a click beside the
// dialog); then the locations popover opens by itself. Its "+ Add folder", once it is shown.
// One click per dialog: a second one, while the dialog fades (which a busy machine draws
// slowly), would close the popover. So the page is clicked again only when it was seen undimmed
// since the last click, or when a click seems lost (still dimmed half a minute later).
std::optional<Box> first_start_popover(Display* dpy, Window w) {
  std::optional<Box> add;
  std::optional<std::chrono::steady_clock::time_point> clicked;
  wait_until(
      [&] {
        const Shot s = screenshot(dpy, w);
        if ((add = add_folder_button(s))) return true;
        const bool dimmed = page_dimmed(s);
        if (!dimmed) clicked.reset();
        if (dimmed && (!clicked || std::chrono::steady_clock::now() - *clicked > 30s)) {
          click(dpy, w, 6, s.height - 6);
          clicked = std::chrono::steady_clock::now();
        }
        return false;
      },
      2 * kPageMoment);
  if (const char* keep = std::getenv("SORVIK_SMOKE_SHOT"); keep && !add) {
    save_ppm(screenshot(dpy, w), std::string(keep) + ".no-popover.ppm");
  }
  return add;
}

// Closes the open popover with a click beside it (its backdrop covers the window); true once it
// is gone. The popover is waited for first: after the folder picker a busy machine may take a
// while to draw the window again. A click that seems lost is given again.
bool close_popover(Display* dpy, Window w) {
  if (!wait_until([&] { return add_folder_button(screenshot(dpy, w)).has_value(); }, kPageMoment)) return false;
  std::optional<std::chrono::steady_clock::time_point> clicked;
  return wait_until(
      [&] {
        if (!add_folder_button(screenshot(dpy, w))) return true;
        if (!clicked || std::chrono::steady_clock::now() - *clicked > 10s) {
          click(dpy, w, 6, 700);
          clicked = std::chrono::steady_clock::now();
        }
        return false;
      },
      kPageMoment);
}

// Opens the popover with the location button and "+ Add folder" in it: the folder picker, which
// is closed as a window manager closes it; false (with what failed) when one of them did not come.
::testing::AssertionResult open_and_close_the_picker(Display* dpy, Window w, int location_x, int location_y,
                                                     const Box& add, const App& app) {
  click(dpy, w, location_x, location_y);
  if (!wait_until([&] { return add_folder_button(screenshot(dpy, w)).has_value(); }, kPageMoment)) {
    return ::testing::AssertionFailure() << "the popover did not open";
  }
  move_pointer(dpy, w, location_x + 10, (location_y + add.cy()) / 2);
  std::this_thread::sleep_for(200ms);
  click(dpy, w, add.cx(), add.cy());
  Window picker = 0;
  if (!wait_until([&] { return viewable(dpy, picker = find_window(dpy, "Add a folder to search")); }, kPageMoment)) {
    return ::testing::AssertionFailure() << "the click on \"+ Add folder\" did not open the folder picker\n"
                                         << app.output();
  }
  send_close(dpy, picker);
  if (!wait_until([&] { return find_window(dpy, "Add a folder to search") == 0; }, kPageMoment)) {
    return ::testing::AssertionFailure() << "the folder picker did not close";
  }
  return ::testing::AssertionSuccess();
}

TEST(WindowPage, TooltipsNeverCoverAddFolderNorLeaveBoxes) {
  sorvik::testing::TempDir tmp;
  XServer x;
  if (auto why = x.start(tmp.path()); !why.empty()) GTEST_SKIP() << why << ": window test not run";
  if (!has_xtest(x.dpy())) GTEST_SKIP() << "Xvfb lacks XTest: window test not run";
  Display* dpy = x.dpy();
  App app = start_app(x, tmp / "app", "en");
  Window w = 0;
  ASSERT_TRUE(wait_until([&] { return viewable(dpy, w = find_window(dpy)); }, kPageMoment)) << app.output();
  ASSERT_TRUE(wait_until([&] { return read_text(app.lang_file()) == "en"; }, kPageMoment)) << app.output();

  const std::optional<Box> add = first_start_popover(dpy, w);
  ASSERT_TRUE(add) << "the locations popover did not open\n" << app.output();
  // The popover hangs under the location button, both with their left edges in line.
  const int location_x = add->left + 24, location_y = add->top - 30;
  const Box below{location_x, location_y + 12, location_x + 300, location_y + 50};

  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    ASSERT_TRUE(close_popover(dpy, w));
    // Away from the button until the page under it is drawn and still, then rest on the button.
    move_pointer(dpy, w, location_x - 20, location_y + 200);
    ASSERT_TRUE(wait_until([&] { return settled(dpy, w, below); }, kPageMoment));
    const Shot before = screenshot(dpy, w);
    move_pointer(dpy, w, location_x - 2, location_y);
    move_pointer(dpy, w, location_x, location_y);
    // The page draws its own tip under the pointer (after its rest of half a second)...
    EXPECT_TRUE(wait_until([&] { return changed(before, screenshot(dpy, w), below) > 100; }, kPageMoment))
        << "no tooltip under the pointer";
    // ...and no toolkit tooltip window comes over the page, however long the pointer rests.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(popups(dpy).empty()) << "a tooltip window lies over the page";

    // Open the popover and go down to "+ Add folder": the folder picker opens.
    ASSERT_TRUE(open_and_close_the_picker(dpy, w, location_x, location_y, *add, app));
  }
  // Nothing is left on the screen above the window.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(popups(dpy).empty()) << "a box stays on the screen";
}

// Typing into the search box, then the folder picker opened from the locations popover's
// "+ Add folder" and closed, then the popover closed with Escape: what is typed next goes on in
// the search box (the page says what it searched for in its log).
TEST(WindowPage, TypingGoesOnInTheSearchBoxAfterTheFolderPicker) {
  sorvik::testing::TempDir tmp;
  XServer x;
  if (auto why = x.start(tmp.path()); !why.empty()) GTEST_SKIP() << why << ": window test not run";
  if (!has_xtest(x.dpy())) GTEST_SKIP() << "Xvfb lacks XTest: window test not run";
  Display* dpy = x.dpy();
  App app = start_app(x, tmp / "app", "en");
  Window w = 0;
  ASSERT_TRUE(wait_until([&] { return viewable(dpy, w = find_window(dpy)); }, kPageMoment)) << app.output();
  ASSERT_TRUE(wait_until([&] { return read_text(app.lang_file()) == "en"; }, kPageMoment)) << app.output();
  const std::optional<Box> add = first_start_popover(dpy, w);
  ASSERT_TRUE(add) << "the locations popover did not open\n" << app.output();
  const int location_x = add->left + 24, location_y = add->top - 30;
  ASSERT_TRUE(close_popover(dpy, w));

  // The search box lies left of the location button.
  const auto type = [&](const std::vector<unsigned long>& keys) {
    XSetInputFocus(dpy, w, RevertToParent, CurrentTime);  // as a window manager gives it back
    XSync(dpy, False);
    for (auto k : keys) press_keys(dpy, {k});
  };
  const auto searched = [&](const std::string& q) {
    return wait_until([&] { return app.output().find("[search] q='" + q + "'") != std::string::npos; }, kPageMoment);
  };
  click(dpy, w, add->left - 60, location_y);
  type({XK_d, XK_o, XK_c});
  ASSERT_TRUE(searched("doc")) << app.output();

  ASSERT_TRUE(open_and_close_the_picker(dpy, w, location_x, location_y, *add, app));
  type({XK_Escape});
  ASSERT_TRUE(wait_until([&] { return !add_folder_button(screenshot(dpy, w)); }, kPageMoment))
      << "Escape did not close the popover";
  type({XK_s});
  EXPECT_TRUE(searched("docs")) << "the text typed after the picker went elsewhere\n" << app.output();
}

#else
TEST(WindowPage, APageThatKeepsCrashingEndsInAMessageWithAWorkingReload) {
  GTEST_SKIP() << "built without Xlib headers (libx11-dev): window test not run";
}
TEST(WindowPage, TooltipsNeverCoverAddFolderNorLeaveBoxes) {
  GTEST_SKIP() << "built without Xlib headers (libx11-dev): window test not run";
}
TEST(WindowPage, TypingGoesOnInTheSearchBoxAfterTheFolderPicker) {
  GTEST_SKIP() << "built without Xlib headers (libx11-dev): window test not run";
}
#endif

}  // namespace
