// The window shell: one window "main" showing the page from the compiled asset table, the
// command bridge between the page and the native core, events to the page, and the event loop.
// Two forms share this interface: the GTK + WebKitGTK window, and a headless form that serves
// the same page and bridge over HTTP on 127.0.0.1 for tests and sessions without a display.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/context.h"
#include "core/command_request.h"
#include "core/errors.h"
#include "core/state_store.h"
#include "core/window_services.h"
#include "platform/shell/bridge_server.h"

namespace sorvik::shell {

// The custom URI scheme the window loads its page from ("sorvik://" belongs to deep links).
inline constexpr std::string_view kPageScheme = "sorvik-app";

// ---- The compiled page -------------------------------------------------------------------

// One file of the built page, Brotli-compressed.
struct Asset {
  std::string_view path;  // URL path, e.g. "/index.html"
  std::span<const std::uint8_t> brotli;
};

// The page's files and the SHA-256 hashes of its scripts ("'sha256-<base64>'").
struct AssetTable {
  std::span<const Asset> assets;
  std::span<const std::string_view> script_hashes;
  // Per HTML page, the hashes of its inline scripts.
  std::map<std::string, std::vector<std::string>> inline_script_hashes;
  // The file for a URL path, or nullptr.
  const Asset* find(std::string_view path) const;
};

// The table generated at build time from the built page (a small placeholder page when the
// page was not built).
const AssetTable& compiled_assets();

// ---- Build-time configuration ---------------------------------------------------------------

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "Sorvik";
  int width = 1280;
  int height = 820;
  int min_width = 900;
  int min_height = 600;
  bool visible = false;  // created hidden; setup decides
};

// One grant of a plug-in command.
struct Grant {
  bool local_only = true;                    // the program's own page only
  std::vector<std::string> window_patterns;  // exact labels ("main")
};

// Full plug-in command name ("plugin:dialog|open") -> its grants.
struct CapabilitySet {
  std::map<std::string, std::vector<Grant>> grants;
  // True when a grant of the command matches the calling window of the local page.
  bool allows(std::string_view command, std::string_view window_label, bool local_page) const;
};

// The program's build-time configuration: identity, window, security policy, capabilities,
// plug-in settings and the page.
struct ShellConfig {
  std::string product_name = "Sorvik";
  std::string version = "9.34.5";
  std::string identifier = "app.sorvik";
  WindowConfig window;
  // The release policy, directive name -> sources (in order of the policy text).
  std::vector<std::pair<std::string, std::string>> csp;
  CapabilitySet capabilities;
  // Plug-in name -> settings ("deep-link", "updater": {"endpoints", "pubkey", ...}).
  nlohmann::json plugins = nlohmann::json::object();
  const AssetTable* assets = nullptr;
  // The default window icon: 32 x 32 pixels, RGBA, 8 bits per channel (4,096 bytes).
  std::span<const std::uint8_t> icon_rgba;
  // Headless form only: the port to listen on; 0 = SORVIK_PORT, else a free port.
  std::uint16_t port = 0;
  // Headless form only: the bounds of its HTTP server.
  BridgeLimits bridge_limits;
};

// The configuration compiled into the program. Fails only on a faulty build.
Result<ShellConfig> build_context();

// ---- The shell ---------------------------------------------------------------------------------

enum class ShellMode { Gui, Headless };

// Headless when SORVIK_SHELL is "headless", or when neither DISPLAY nor WAYLAND_DISPLAY is set.
ShellMode choose_mode();

// The port SORVIK_PORT names for the headless form: none when it is unset or empty, 0 when it
// is not a port number. A port another program holds fails the shell's creation with
// kErrPortTaken.
std::optional<std::uint16_t> port_from_environment();

// What a headless window records instead of showing anything.
struct WindowState {
  bool visible = false;
  bool focused = false;
};

// Handles a command from the page on the event-loop thread; false when the name is unknown
// (the shell then answers "Command {name} not found"). The request must be answered once.
using CommandHandler = std::function<bool(CommandRequest)>;

class Shell : public ShellServices, public std::enable_shared_from_this<Shell> {
 public:
  // Builds the shell: the hidden window with its web view (Gui), or the bound HTTP listener
  // (Headless). Nothing is shown or served before run().
  static Result<std::shared_ptr<Shell>> create(ShellConfig config, ShellMode mode);
  ~Shell() override;

  ShellMode mode() const;
  const ShellConfig& config() const;
  // The state store keyed by type.
  std::shared_ptr<StateStore> store() const;

  // The native commands (the dispatcher). Set before run().
  void set_command_handler(CommandHandler handler);
  // Granted plug-in commands the shell does not answer itself ("plugin:updater|check",
  // "plugin:updater|download_and_install"); false = not handled ("Command {name} not found").
  // The shell answers "plugin:app|version" (and name, identifier), "plugin:dialog|open",
  // "plugin:event|listen", "unlisten", "emit", "emit_to", "plugin:process|exit" and
  // "plugin:process|restart" itself. Every plug-in command passes the capability check first.
  void set_plugin_handler(CommandHandler handler);
  // A close request of the window "main" (title-bar button, window manager). Return true to
  // prevent the close; otherwise the window closes and the shell asks to exit without a code.
  void set_close_request_handler(std::function<bool()> handler);
  // Every request to end the event loop: exit(code) carries the code; the shell's own wish to
  // end (last window closed, SIGTERM or SIGINT) carries none. Return true to prevent it.
  void set_exit_request_handler(std::function<bool(std::optional<int> code)> handler);
  // Runs after the event loop of a restart ended, just before the new image replaces this one:
  // what a new start checks (its instance socket, its lock) is let go of here, so that a thread
  // stuck in a mount that does not answer, which keeps the replacement waiting, keeps no start out.
  void set_before_restart(std::function<void()> hook);

  // Runs the event loop on the calling thread (the main thread) until an exit request goes
  // through. The setup hook runs once first, while the window exists hidden; an error from it
  // writes "Failed to setup app: {text}" to standard error and returns 101. Returns the exit
  // code; after restart() the process image is replaced instead of returning.
  int run(std::function<Status()> setup_hook);

  // ShellServices: safe from any thread.
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  void eval(std::string_view script) override;
  void run_on_main(std::function<void()> fn) override;
  void show_window() override;
  void hide_window() override;
  void focus_window() override;
  void exit(int code) override;
  void restart() override;

  // Window queries and the extra operation the hotkey and deep links need.
  bool window_visible() const;
  bool window_focused() const;
  void unminimize_window();
  WindowState window_state() const;

  // The dialogs, clipboard, drag and menu services of this shell for file commands; they hold
  // the shell weakly and refuse once it is gone.
  std::shared_ptr<WindowServices> window_services();

  // Headless form: the address printed at start ("http://127.0.0.1:PORT/#TOKEN"), the port
  // and the token. Empty / 0 in the GUI form.
  std::string page_url() const;
  std::uint16_t port() const;
  std::string token() const;

  struct Impl;

 private:
  explicit Shell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The shell's refusal texts.
std::string command_not_found(std::string_view name);    // "Command {name} not found"
std::string command_not_allowed(std::string_view name);  // "Command {name} not allowed by ACL"

}  // namespace sorvik::shell
