// Test stand-ins for the window and the hotkey service, a context wired with them, and a way
// to run a start-up in a child process (setup fixes process-wide values once per process).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop.h"
#include "core/runtime.h"
#include "core/state_store.h"

namespace sorvik::testing {

// Records what the window would do.
class RecordingHost final : public DesktopHost {
 public:
  // The payload is converted from ordered_json to plain json, so the recorded copy has its object
  // keys sorted, not in the order they were sent.
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mu);
    events.emplace_back(std::string(event), payload);
  }
  void eval(std::string_view script) override {
    std::lock_guard lock(mu);
    scripts.emplace_back(script);
  }
  // Runs the function on the calling thread before returning, so its effects can be checked right
  // after the call. No lock is held meanwhile, so it may call back into the host.
  void run_on_main(std::function<void()> fn) override { fn(); }
  void show_window() override { log("show"); visible = true; }
  // Hiding also drops the focus, while showing does not give it back: show, focus, hide, show ends
  // visible but unfocused.
  void hide_window() override { log("hide"); visible = false; focused = false; }
  void focus_window() override { log("focus"); focused = true; }
  // Only records the code and returns, so the caller's code after it still runs.
  void exit(int code) override { std::lock_guard lock(mu); exits.push_back(code); }
  void restart() override {}
  bool has_main_window() const override { return true; }
  bool window_visible() const override { return visible; }
  bool window_focused() const override { return focused; }
  void unminimize_window() override { log("unminimize"); }
  void set_close_request_handler(std::function<bool()> h) override { close_handler = std::move(h); }

  // Takes mu itself, and mu is not recursive: a caller that already holds it would deadlock.
  void log(std::string op) {
    std::lock_guard lock(mu);
    ops.push_back(std::move(op));
  }
  // Hands over the list and leaves it empty, so each call returns only what came since the last
  // one: after show and focus it gives {"show", "focus"}, and a second call gives {}.
  std::vector<std::string> take_ops() {
    std::lock_guard lock(mu);
    return std::exchange(ops, {});
  }

  std::mutex mu;
  bool visible = false;
  bool focused = false;
  std::vector<std::string> ops;
  std::vector<std::string> scripts;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::vector<int> exits;
  std::function<bool()> close_handler;
};

// A shortcut service that refuses the texts it is told to.
class FakeShortcuts final : public hotkey::GlobalShortcut {
 public:
  bool is_registered(const hotkey::Accelerator& a) const override { return registered.contains(a.gtk_string()); }
  std::expected<void, std::string> register_shortcut(const hotkey::Accelerator& a) override {
    // Counted before the refusal, so one refused and one accepted text make 2 calls but 1 entry in
    // registered.
    ++register_calls;
    if (refuse.contains(a.gtk_string())) return std::unexpected("held by another program");
    registered.insert(a.gtk_string());
    return {};
  }
  std::expected<void, std::string> unregister_shortcut(const hotkey::Accelerator& a) override {
    registered.erase(a.gtk_string());
    return {};
  }
  void set_handler(Handler) override {}

  std::set<std::string> registered;  // GTK forms
  std::set<std::string> refuse;
  int register_calls = 0;
};

struct TestApp {
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::shared_ptr<FakeShortcuts> shortcuts = std::make_shared<FakeShortcuts>();
  std::shared_ptr<Desktop> desktop = std::make_shared<Desktop>();
  AppContext ctx;

  // The same host serves as desktop->host and ctx.shell, so calls through either end up in one
  // record. A runtime is made only on request.
  explicit TestApp(std::optional<std::filesystem::path> data_dir, bool with_runtime = false) {
    desktop->host = host;
    desktop->shortcuts = shortcuts;
    desktop->args = {"sorvik"};
    ctx.shell = host;
    ctx.store = std::make_shared<StateStore>();
    ctx.data_dir = std::move(data_dir);
    if (with_runtime) ctx.runtime = std::make_shared<Runtime>(2);
    ctx.store->manage<Desktop>(desktop);
  }
};

// Runs `body` in a child process and returns what it printed to the pipe; the child ends with
// _exit so that its background threads do not hold it.
inline std::string in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    // An exception must not leave the child's branch, or the copy of the test runner would go on
    // in the child; its text is sent as the result instead.
    try {
      out = body();
    } catch (const std::exception& e) {
      out = std::string("exception: ") + e.what();
    }
    std::size_t done = 0;
    // A write may take only part of the text; the next one starts at done.
    while (done < out.size()) {
      const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  // The pipe is drained before waiting, because a child with more output than the pipe holds would
  // block in write and never exit.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Whatever was read is kept, and the suffix makes a comparison with the expected text fail.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += " [child ended abnormally]";
  return out;
}

}  // namespace sorvik::testing
