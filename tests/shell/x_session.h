// What the tests of the real window share: an Xvfb server of their own, sorvik started in it with
// private data folders, the window found and looked at through Xlib (screenshots, pointer and
// keys through XTest), and the page's web processes. Built only with the Xlib headers.
#pragma once

#ifdef SORVIK_HAVE_X11

#include <sys/types.h>

#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/testing.h"

namespace sorvik::testing::x11 {

// A child process started with its output to a file; killed when dropped.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  Child& operator=(Child&& other) noexcept;
  ~Child() { kill_now(); }

  pid_t pid() const { return pid_; }
  void kill_now();
  // The exit status (128 + signal when killed) once ended within the wait, else nullopt.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);

  // `env` values replace the inherited ones; an empty value removes the variable. `keep_fd`
  // stays open in the child.
  static Child spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                     const std::filesystem::path& log, int keep_fd = -1);

 private:
  pid_t pid_ = -1;
};

std::string read_text(const std::filesystem::path& p);

// Polls `done` every 100 ms until it holds or the limit passes; answers its last value.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// An Xvfb server on a display number it picks itself, 1400 x 900, and a connection to it.
class XServer {
 public:
  XServer() = default;
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // Starts the server; an empty answer on success, else why it failed.
  std::string start(const std::filesystem::path& dir);
  const std::string& display_name() const { return display_; }
  Display* dpy() const { return dpy_; }

 private:
  Child xvfb_;
  std::string display_;
  Display* dpy_ = nullptr;
};

// sorvik in the window form on `server`, with its own home, data, config, cache and runtime
// folders under `dir` (created), the page in `language`, and its output in dir/sorvik.log.
// SORVIK_SMOKE_THEME=Adwaita:dark runs it in the dark theme.
struct App {
  std::filesystem::path dir;
  Child child;

  std::filesystem::path log() const { return dir / "sorvik.log"; }
  std::filesystem::path data_dir() const { return dir / "data" / "app.sorvik"; }
  // The page's language as the page last reported it ("" before it did).
  std::filesystem::path lang_file() const { return data_dir() / "lang"; }
  std::filesystem::path crash_log() const { return data_dir() / "crash.log"; }
  std::string output() const { return read_text(log()); }
};
App start_app(const XServer& server, const std::filesystem::path& dir, const std::string& language = "ko");

// The top-level window titled `title`, or 0.
Window find_window(Display* dpy, const std::string& title = "Sorvik");
bool viewable(Display* dpy, Window w);
// Mapped override-redirect windows (tooltips, popup menus) anywhere on the screen.
std::vector<Window> popups(Display* dpy);

struct Shot {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;  // 0xRRGGBB
  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};
Shot screenshot(Display* dpy, Window w);
void save_ppm(const Shot& s, const std::filesystem::path& p);
// Pixels darker than mid-grey (glyphs on a light page), in the whole shot.
std::size_t dark_pixels(const Shot& s);

// A close request as a window manager sends it (WM_DELETE_WINDOW).
void send_close(Display* dpy, Window w);

// The page's web processes: descendants of `root` named WebKitWebProcess.
std::vector<pid_t> web_processes(pid_t root);

// Input as a user gives it, through XTest (false when the server lacks the extension).
bool has_xtest(Display* dpy);
void move_pointer(Display* dpy, Window w, int x, int y);
void click(Display* dpy, Window w, int x, int y);
// Presses and releases the keys in order (modifiers first), as a keyboard would.
void press_keys(Display* dpy, const std::vector<unsigned long>& keysyms);

}  // namespace sorvik::testing::x11

#endif  // SORVIK_HAVE_X11
