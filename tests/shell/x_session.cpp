// The real window's test session: Xvfb, sorvik started in it, and what the tests look at.
#include "x_session.h"

#ifdef SORVIK_HAVE_X11

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#ifdef SORVIK_HAVE_XTEST
#include <X11/extensions/XTest.h>
#endif

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace sorvik::testing::x11 {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Ends the process held so far before taking over the other one, which would otherwise run on with
// nobody to reap it. The self check keeps an object assigned to itself from killing its own
// process, and the -1 left in `other` stops two objects from owning one pid.
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    kill_now();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

// Waits after the kill so that no zombie stays, then forgets the pid, which makes a second call do
// nothing. The check for a positive pid matters: kill() with -1 would signal every process the
// user may signal.
void Child::kill_now() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

// Polls without blocking until the child is reaped or the limit is over. A child ended by a signal
// gives 128 plus its number, as in a shell: SIGKILL (9) gives 137. No value means that the time
// ran out, with the child still held, or that there was no child.
std::optional<int> Child::wait_exit(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

Child Child::spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   const fs::path& log, int keep_fd) {
  Child c;
  c.pid_ = ::fork();
  if (c.pid_ == 0) {
    // An empty value removes the variable instead of setting it to nothing.
    for (const auto& [k, v] : env) v.empty() ? ::unsetenv(k.c_str()) : ::setenv(k.c_str(), v.c_str(), 1);
    // Both output streams share this one open file, so they share its offset and don't overwrite
    // each other.
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    // Drops what the test process had open, such as its X connections and pipes; `keep_fd` alone
    // survives into the new program.
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != keep_fd) ::close(fd);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execvp needs the closing null. If it fails, _exit ends the forked copy without running the
    // test program's exit handlers, and wait_exit reports 127.
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return c;
}

// A file that does not exist reads as an empty string, so callers can poll for one that is still
// to be written.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  // One last look after the deadline catches what came true during the final sleep; it also means
  // that `done` runs at least once, even with a limit of zero.
  return done();
}

XServer::~XServer() {
  if (dpy_) XCloseDisplay(dpy_);
}

// Returns an empty string on success, otherwise the reason, which the tests print when they skip.
std::string XServer::start(const fs::path& dir) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) return "Xvfb is not installed (apt install xvfb)";
  // Xvfb picks a free display and writes its number to the pipe.
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  // The write end goes to Xvfb under the same descriptor number that its argument names, hence
  // `keep_fd`. The parent then closes its own copy, so that read() sees the end of the pipe if
  // Xvfb dies early.
  xvfb_ =
      Child::spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1400x900x24", "-nolisten", "tcp"},
                   {}, dir / "xvfb.log", fds[1]);
  ::close(fds[1]);
  std::string number;
  pollfd pfd{fds[0], POLLIN, 0};
  // The 15 seconds apply to each wait, not to the whole loop. The number may come in pieces, so
  // reading goes on to the newline: "99\n" becomes display ":99".
  while (::poll(&pfd, 1, 15000) > 0) {
    char buf[16];
    auto n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
    if (number.find('\n') != std::string::npos) break;
  }
  ::close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty()) return "Xvfb did not start: " + read_text(dir / "xvfb.log");
  display_ = ":" + number;
  dpy_ = XOpenDisplay(display_.c_str());
  return dpy_ ? "" : "cannot connect to " + display_;
}

App start_app(const XServer& server, const fs::path& dir, const std::string& language) {
  App app;
  app.dir = dir;
  for (const char* d : {"data", "config", "cache", "run"}) fs::create_directories(dir / d);
  fs::permissions(dir / "run", fs::perms::owner_all);
  const std::string locale = language == "ko" ? "ko_KR.UTF-8" : language == "ja" ? "ja_JP.UTF-8" : "en_US.UTF-8";
  // These are laid over the inherited environment. The empty entries are unset by spawn: LC_ALL,
  // for one, would override LANG.
  std::map<std::string, std::string> env{
      {"DISPLAY", server.display_name()},
      {"WAYLAND_DISPLAY", ""},
      {"SORVIK_SHELL", ""},
      {"HOME", dir.string()},
      {"XDG_DATA_HOME", (dir / "data").string()},
      {"XDG_CONFIG_HOME", (dir / "config").string()},
      {"XDG_CACHE_HOME", (dir / "cache").string()},
      {"XDG_RUNTIME_DIR", (dir / "run").string()},
      {"LANGUAGE", language},
      {"LANG", locale},
      {"LC_ALL", ""},
      {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
      {"LIBGL_ALWAYS_SOFTWARE", "1"},
      {"GDK_BACKEND", "x11"},
      {"NO_AT_BRIDGE", "1"},
      // A session without a status-notifier host (no session bus at all): nothing shows a tray icon.
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "run" / "no-bus").string()}};
  if (const char* theme = std::getenv("SORVIK_SMOKE_THEME")) env["GTK_THEME"] = theme;
  app.child = Child::spawn({sorvik_binary()}, env, app.log());
  return app;
}

namespace {
// Windows may go away while they are looked at; such errors are expected, not fatal.
int ignore_errors(Display*, XErrorEvent*) { return 0; }
}  // namespace

// Looks only at direct children of the root window and wants the exact title; 0 means none. The
// error handler is global to the process, so the XSync before restoring it lets late errors still
// reach the ignoring one.
Window find_window(Display* dpy, const std::string& title) {
  // A window (the folder picker as it closes) may go between the listing and the look at its name.
  auto old = XSetErrorHandler(ignore_errors);
  Window root = DefaultRootWindow(dpy), parent = 0, *kids = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (XQueryTree(dpy, root, &root, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n && !found; ++i) {
      char* name = nullptr;
      if (XFetchName(dpy, kids[i], &name) && name) {
        if (title == name) found = kids[i];
        XFree(name);
      }
    }
    if (kids) XFree(kids);
  }
  XSync(dpy, False);
  XSetErrorHandler(old);
  return found;
}

bool viewable(Display* dpy, Window w) {
  auto old = XSetErrorHandler(ignore_errors);
  XWindowAttributes a{};
  const bool ok = w && XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable;
  XSync(dpy, False);
  XSetErrorHandler(old);
  return ok;
}

// Override-redirect windows are those a window manager leaves alone, such as menus and tooltips;
// ordinary top-level windows are left out.
std::vector<Window> popups(Display* dpy) {
  auto old = XSetErrorHandler(ignore_errors);
  std::vector<Window> out;
  Window root = DefaultRootWindow(dpy), parent = 0, *kids = nullptr;
  unsigned n = 0;
  if (XQueryTree(dpy, root, &root, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n; ++i) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(dpy, kids[i], &a) && a.map_state == IsViewable && a.override_redirect)
        out.push_back(kids[i]);
    }
    if (kids) XFree(kids);
  }
  XSync(dpy, False);
  XSetErrorHandler(old);
  return out;
}

Shot screenshot(Display* dpy, Window w) {
  XWindowAttributes a{};
  Shot s;
  if (!XGetWindowAttributes(dpy, w, &a)) return s;
  XImage* img =
      XGetImage(dpy, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
  if (!img) return s;
  // The size is set only once the image is there, so a failed shot stays empty and width times
  // height matches the pixel count.
  s.width = a.width;
  s.height = a.height;
  s.pixels.reserve(static_cast<std::size_t>(a.width) * static_cast<std::size_t>(a.height));
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) s.pixels.push_back(static_cast<std::uint32_t>(XGetPixel(img, x, y) & 0xffffff));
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

std::size_t dark_pixels(const Shot& s) {
  std::size_t ink = 0;
  for (auto px : s.pixels) {
    const unsigned r = px >> 16 & 0xff, g = px >> 8 & 0xff, b = px & 0xff;
    // Dark means a channel average below 140, a sum below 420: 0x0066cc sums to 306 and counts,
    // 0x2997ff sums to 447 and does not.
    if (r + g + b < 3 * 140) ++ink;
  }
  return ink;
}

// Sends the message a window manager sends for its close button, so the program can run its own
// close handling instead of losing its connection.
void send_close(Display* dpy, Window w) {
  auto old = XSetErrorHandler(ignore_errors);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, w, False, NoEventMask, &ev);
  XSync(dpy, False);
  XSetErrorHandler(old);
}

std::vector<pid_t> web_processes(pid_t root) {
  auto parent_of = [](pid_t pid) -> pid_t {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The process name stands in parentheses and may itself hold spaces or parentheses, so the
    // fields are counted from the last one: "42 (a) b) S 7" gives state S and parent 7. A process
    // that has gone gives 0, which ends the climb below.
    auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    return ppid;
  };
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    // The kernel cuts this name to 15 characters, so the final "s" is missing.
    if (read_text(entry.path() / "comm").rfind("WebKitWebProces", 0) != 0) continue;
    // Climbs at most eight ancestors, because the web process need not be a direct child of
    // `root`.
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
bool has_xtest(Display* dpy) {
  int event = 0, error = 0, major = 0, minor = 0;
  return XTestQueryExtension(dpy, &event, &error, &major, &minor);
}

void move_pointer(Display* dpy, Window w, int x, int y) {
  int rx = 0, ry = 0;
  Window child = 0;
  // XTest moves the pointer in screen coordinates, so the window's own are translated first.
  XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), x, y, &rx, &ry, &child);
  XTestFakeMotionEvent(dpy, -1, rx, ry, CurrentTime);
  XSync(dpy, False);
}

void click(Display* dpy, Window w, int x, int y) {
  move_pointer(dpy, w, x, y);
  std::this_thread::sleep_for(50ms);
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XSync(dpy, False);
}

// Holds all keys down together and releases them in reverse order, so a list is a chord: Control,
// Shift, space. Text is typed with one call per key.
void press_keys(Display* dpy, const std::vector<unsigned long>& keysyms) {
  std::vector<KeyCode> codes;
  for (auto k : keysyms) codes.push_back(XKeysymToKeycode(dpy, k));
  for (KeyCode k : codes) XTestFakeKeyEvent(dpy, k, True, CurrentTime);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(dpy, *it, False, CurrentTime);
  XSync(dpy, False);
}
#else
// Without XTest the tests ask this first and skip; the empty functions keep them compiling.
bool has_xtest(Display*) { return false; }
void move_pointer(Display*, Window, int, int) {}
void click(Display*, Window, int, int) {}
void press_keys(Display*, const std::vector<unsigned long>&) {}
#endif

}  // namespace sorvik::testing::x11

#endif  // SORVIK_HAVE_X11
