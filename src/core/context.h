// The application handle: what commands, jobs and background tasks need of the running
// application: the shell's services, the state store, the runtime and the data folder.
// The desktop shell provides the real one; tests build one without any window.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/runtime.h"
#include "core/state_store.h"

namespace sorvik {

// What the core asks of the window shell. Every method is safe from any thread.
class ShellServices {
 public:
  virtual ~ShellServices() = default;
  // Sends an event with a JSON payload to the page.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // Evaluates a script in the page (no-op without a page).
  virtual void eval(std::string_view script) = 0;
  // Runs a function on the event-loop thread (the window system's thread).
  virtual void run_on_main(std::function<void()> fn) = 0;
  // Window control.
  virtual void show_window() = 0;
  virtual void hide_window() = 0;
  virtual void focus_window() = 0;
  // Asks the event loop to end with a code; restart starts a new process first.
  virtual void exit(int code) = 0;
  virtual void restart() = 0;
};

// A shell that does nothing: for tests and for modes without a window (a test's shell that
// records events starts from it).
class NullShell : public ShellServices {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
  void eval(std::string_view) override {}
  void run_on_main(std::function<void()> fn) override { fn(); }
  void show_window() override {}
  void hide_window() override {}
  void focus_window() override {}
  void exit(int) override {}
  void restart() override {}
};

struct AppContext {
  std::shared_ptr<ShellServices> shell;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<StateStore> store;
  // The application data folder, once resolved by setup.
  std::optional<std::filesystem::path> data_dir;
  // Called on the event-loop thread by "set_language" when the UI language changed, so that
  // the shell rebuilds the texts it shows (the tray menu). Empty: nothing to rebuild.
  std::function<void()> on_language_changed;
};

}  // namespace sorvik
