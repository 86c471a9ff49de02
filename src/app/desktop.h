// The desktop application's platform services as the core sees them: the window beyond the
// basic shell services, the global hotkey, start at login, the tray icon, deep links and the
// updater. run_app assembles one Desktop and registers it in the state store; setup, close,
// the callbacks and the settings commands look it up there.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/errors.h"
#include "platform/autostart/desktop_entry.h"
#include "platform/hotkey/hotkey.h"
#include "platform/tray/tray.h"
#include "platform/updater/updater.h"

namespace sorvik {

// The window "main" as the core drives it.
class DesktopHost : public ShellServices {
 public:
  // False when the window "main" does not exist (nothing to show, hide or focus).
  virtual bool has_main_window() const = 0;
  virtual bool window_visible() const = 0;
  virtual bool window_focused() const = 0;
  virtual void unminimize_window() = 0;
  // The handler of the window's close request; it returns true to prevent the close.
  virtual void set_close_request_handler(std::function<bool()> handler) = 0;
};

using TrayFactory = std::function<Result<std::shared_ptr<tray::TrayIcon>>(tray::TrayOptions)>;
using DeepLinkHandler = std::function<void(const AppContext&, const std::string& url)>;

struct Desktop {
  std::shared_ptr<DesktopHost> host;
  // Never null: where no shortcut service exists it refuses registrations with its reason.
  std::shared_ptr<hotkey::GlobalShortcut> shortcuts;
  // Null when the user's configuration folder cannot be named.
  std::shared_ptr<autostart::Autostart> autostart;
  // Empty where the session has no tray (the headless shell).
  TrayFactory make_tray;
  // The tray icon "main", once setup built it.
  std::shared_ptr<tray::TrayIcon> tray;
  // The process's arguments, program path first.
  std::vector<std::string> args;
  // The program's version text.
  std::string version = "9.34.5";
  // Null when the build has no update endpoint.
  std::shared_ptr<updater::UpdaterService> updater;
  std::chrono::milliseconds update_check_delay{5000};
  // Opens a "sorvik://" link (file operations); empty = log and ignore.
  DeepLinkHandler deep_link_handler;
  // The listener of "deep-link://new-url", attached by setup.
  std::function<void(const std::vector<std::string>& urls)> deep_link_listener;
  // Where the "sorvik" URL scheme handler is registered; none = not registered.
  std::optional<std::filesystem::path> applications_dir;
  // What a later start checks, the instance socket and the data folder's lock (run_app fills
  // both; empty = nothing to do). `mark_closing` makes the socket tell later starts to wait for
  // this instance's end; `release_instance` lets go of both, from any thread, once, just before
  // the process ends, so that a thread stuck in a mount that does not answer cannot hold them.
  std::function<void()> mark_closing;
  std::function<void()> release_instance;
};

// The Desktop of the context, or nullptr.
std::shared_ptr<Desktop> desktop_of(const AppContext& ctx);
// The data folder: the context's, else APP_DATA_DIR.
std::optional<std::filesystem::path> data_dir_of(const AppContext& ctx);

}  // namespace sorvik
