// Smoke test of the real window: sorvik under Xvfb shows its page in GTK + WebKit, the page
// reaches the native side (it reports its language), a screenshot of the window shows rendered
// Korean text rather than an empty surface, the page comes back after its web process is
// killed, the global hotkey toggles the window again and again, and in this session, which has
// no status-notifier host to show a tray icon, the window's close button ends the program
// through the close sequence with exit code 0.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/testing.h"

#ifdef SORVIK_HAVE_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#ifdef SORVIK_HAVE_XTEST
#include <X11/extensions/XTest.h>
#endif
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#ifdef SORVIK_HAVE_X11

// A child process with extra environment, started with its output to a file.
struct Child {
  pid_t pid = -1;
  ~Child() { kill_now(); }
  void kill_now() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  // The exit status once ended within the wait, else nullopt.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
};

Child spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const fs::path& log, int keep_fd = -1) {
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    for (const auto& [k, v] : env) v.empty() ? ::unsetenv(k.c_str()) : ::setenv(k.c_str(), v.c_str(), 1);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != keep_fd) ::close(fd);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return c;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// The top-level window titled "Sorvik", or 0.
Window find_window(Display* dpy) {
  Window root = DefaultRootWindow(dpy), parent = 0, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, root, &root, &parent, &kids, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(dpy, kids[i], &name) && name) {
      if (std::string(name) == "Sorvik") found = kids[i];
      XFree(name);
    }
  }
  if (kids) XFree(kids);
  return found;
}

bool viewable(Display* dpy, Window w) {
  XWindowAttributes a{};
  return w && XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable;
}

struct Shot {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;  // 0xRRGGBB
};

Shot screenshot(Display* dpy, Window w) {
  XWindowAttributes a{};
  XGetWindowAttributes(dpy, w, &a);
  Shot s;
  XImage* img = XGetImage(dpy, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!img) return s;
  s.width = a.width;
  s.height = a.height;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) s.pixels.push_back(XGetPixel(img, x, y) & 0xffffff);
  XDestroyImage(img);
  return s;
}

void save_ppm(const Shot& s, const fs::path& p) {
  std::ofstream out(p, std::ios::binary);
  out << "P6\n" << s.width << " " << s.height << "\n255\n";
  for (auto px : s.pixels) {
    char rgb[3] = {char(px >> 16), char(px >> 8), char(px)};
    out.write(rgb, 3);
  }
}

void send_close(Display* dpy, Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, w, False, NoEventMask, &ev);
  XFlush(dpy);
}

// The page's web processes: descendants of `root` named WebKitWebProcess.
std::vector<pid_t> web_processes(pid_t root) {
  auto parent_of = [](pid_t pid) -> pid_t {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    return ppid;
  };
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (read_text(entry.path() / "comm").rfind("WebKitWebProces", 0) != 0) continue;
    for (pid_t p = parent_of(pid), hops = 0; p > 1 && hops < 8; p = parent_of(p), ++hops) {
      if (p == root) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

#ifdef SORVIK_HAVE_XTEST
// Presses and releases the default global hotkey (Control+Shift+Space) as a keyboard would.
void press_hotkey(Display* dpy) {
  const KeyCode keys[] = {XKeysymToKeycode(dpy, XK_Control_L), XKeysymToKeycode(dpy, XK_Shift_L),
                          XKeysymToKeycode(dpy, XK_space)};
  for (KeyCode k : keys) XTestFakeKeyEvent(dpy, k, True, CurrentTime);
  for (int i = 2; i >= 0; --i) XTestFakeKeyEvent(dpy, keys[i], False, CurrentTime);
  XSync(dpy, False);
}
#endif

TEST(WindowSmoke, PageRendersAndCloseSequenceEndsWithZero) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed (apt install xvfb): window smoke test not run";
  auto fonts = sorvik::testing::run_process("/usr/bin/fc-list", {":lang=ko", "family"});
  ASSERT_NE(fonts.out.find("Nanum"), std::string::npos) << "fonts-nanum must be installed for Korean text";

  sorvik::testing::TempDir tmp;
  // Xvfb picks a free display and writes its number to the pipe.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Child xvfb = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1400x900x24", "-nolisten", "tcp"},
                     {}, tmp / "xvfb.log", fds[1]);
  ::close(fds[1]);
  std::string number;
  pollfd pfd{fds[0], POLLIN, 0};
  while (::poll(&pfd, 1, 15000) > 0) {
    char buf[16];
    auto n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, n);
    if (number.find('\n') != std::string::npos) break;
  }
  ::close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  ASSERT_FALSE(number.empty()) << "Xvfb did not start: " << read_text(tmp / "xvfb.log");
  std::string display = ":" + number;

  for (const char* d : {"data", "config", "cache", "run"}) fs::create_directories(tmp / d);
  fs::permissions(tmp / "run", fs::perms::owner_all);
  std::map<std::string, std::string> env{
      {"DISPLAY", display},
      {"WAYLAND_DISPLAY", ""},
      {"SORVIK_SHELL", ""},
      {"HOME", tmp.path().string()},
      {"XDG_DATA_HOME", (tmp / "data").string()},
      {"XDG_CONFIG_HOME", (tmp / "config").string()},
      {"XDG_CACHE_HOME", (tmp / "cache").string()},
      {"XDG_RUNTIME_DIR", (tmp / "run").string()},
      {"LANGUAGE", "ko"},
      {"LANG", "ko_KR.UTF-8"},
      {"LC_ALL", ""},
      {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
      {"LIBGL_ALWAYS_SOFTWARE", "1"},
      {"GDK_BACKEND", "x11"},
      {"NO_AT_BRIDGE", "1"},
      // A session without a status-notifier host (no session bus at all): nothing shows a tray icon.
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp / "run" / "no-bus").string()}};
  // SORVIK_SMOKE_THEME=Adwaita:dark runs the window in the dark theme (for a look at it).
  if (const char* theme = std::getenv("SORVIK_SMOKE_THEME")) env["GTK_THEME"] = theme;
  Child app = spawn({sorvik::testing::sorvik_binary()}, env, tmp / "sorvik.log");

  Display* dpy = XOpenDisplay(display.c_str());
  ASSERT_NE(dpy, nullptr);
  Window w = 0;
  ASSERT_TRUE(wait_until([&] { return viewable(dpy, w = find_window(dpy)); }, 60s))
      << "no visible window titled Sorvik\n" << read_text(tmp / "sorvik.log");

  // The page's main component ran in the window and told the native side its language.
  auto lang_file = tmp / "data" / "app.sorvik" / "lang";
  ASSERT_TRUE(wait_until([&] { return read_text(lang_file) == "ko"; }, 60s))
      << "the page did not report Korean; lang file: '" << read_text(lang_file) << "'\n" << read_text(tmp / "sorvik.log");

  // Rendered text: beside the background, many pixels of dark ink (glyphs), in the Korean page.
  Shot shot;
  std::size_t ink = 0;
  wait_until([&] {
    shot = screenshot(dpy, w);
    ink = 0;
    for (auto px : shot.pixels) {
      int r = px >> 16 & 0xff, g = px >> 8 & 0xff, b = px & 0xff;
      if (r + g + b < 3 * 140) ++ink;
    }
    return ink > 200;
  }, 30s);
  // SORVIK_SMOKE_SHOT=path keeps the screenshot (PPM) for a look at what the window showed.
  if (const char* keep = std::getenv("SORVIK_SMOKE_SHOT")) save_ppm(shot, keep);
  ASSERT_GE(shot.width, 900);
  ASSERT_GE(shot.height, 600);
  EXPECT_GT(ink, 200u) << "the window shows no text";

  // The page's web process dies: the window loads the page again in a new one, says so in
  // crash.log, and the page runs again (it reports its language anew) with a notice.
  const auto before = web_processes(app.pid);
  ASSERT_FALSE(before.empty()) << "no web process below sorvik";
  fs::remove(lang_file);
  for (pid_t p : before) ::kill(p, SIGKILL);
  const auto crash_log = tmp / "data" / "app.sorvik" / "crash.log";
  EXPECT_TRUE(wait_until(
      [&] { return read_text(crash_log).find("web process crashed; page reloaded") != std::string::npos; }, 30s))
      << read_text(crash_log) << read_text(tmp / "sorvik.log");
  EXPECT_TRUE(wait_until([&] { return read_text(lang_file) == "ko"; }, 60s)) << "the reloaded page did not run\n"
                                                                             << read_text(tmp / "sorvik.log");
  std::this_thread::sleep_for(1500ms);  // the notice slides in
  if (const char* keep = std::getenv("SORVIK_SMOKE_SHOT"))
    save_ppm(screenshot(dpy, w), std::string(keep) + ".recovered.ppm");

#ifdef SORVIK_HAVE_XTEST
  // The global hotkey toggles the window as long as it is used: it hides the window that is in
  // front (its own key grab takes the focus events away as the key goes down, and a window it
  // shows gets its focus during that grab), and shows the hidden one.
  XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
  XSync(dpy, False);
  std::this_thread::sleep_for(500ms);  // the focus change reaches the window's event loop
  for (int press = 1; press <= 6; ++press) {
    const bool hides = press % 2 == 1;
    press_hotkey(dpy);
    EXPECT_TRUE(wait_until([&] { return viewable(dpy, w) != hides; }, 10s))
        << "press " << press << " did not " << (hides ? "hide" : "show") << " the window\n"
        << read_text(tmp / "sorvik.log");
    std::this_thread::sleep_for(300ms);  // the key's release ends the grab
  }
#endif

  // The close button: with no tray icon to come back from, "keep in tray" (the default) does not
  // hold, and the close sequence ends the process with 0.
  send_close(dpy, w);
  auto code = app.wait_exit(30s);
  XCloseDisplay(dpy);
  ASSERT_TRUE(code.has_value()) << "closing the window did not end sorvik\n" << read_text(tmp / "sorvik.log");
  EXPECT_EQ(*code, 0) << read_text(tmp / "sorvik.log");
  EXPECT_NE(read_text(tmp / "sorvik.log").find("[close] cleanup"), std::string::npos)
      << "the close sequence did not run\n" << read_text(tmp / "sorvik.log");
}

#else
TEST(WindowSmoke, PageRendersAndCloseSequenceEndsWithZero) {
  GTEST_SKIP() << "built without Xlib headers (libx11-dev): window smoke test not run";
}
#endif

}  // namespace
