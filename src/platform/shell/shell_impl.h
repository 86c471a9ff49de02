// Inside the shell: the part both forms share (command routing, the access check, the shell's
// own plug-in commands, event subscriptions, exit requests) and the interface of a form.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/window_services.h"
#include "platform/shell/shell.h"

namespace sorvik::shell {

// What one form of the shell (the GTK window or the headless server) provides.
class Backend {
 public:
  virtual ~Backend() = default;
  // Queues a function for the event-loop thread; safe from any thread.
  virtual void post(std::function<void()> fn) = 0;
  // Prepares serving (called once before the loop), then runs the loop until quit().
  virtual void start() = 0;
  virtual void run_loop() = 0;
  virtual void quit() = 0;  // event-loop thread
  // Window operations, on the event-loop thread.
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void focus() = 0;
  virtual void unminimize() = 0;
  virtual WindowState state() const = 0;  // any thread
  // Delivers an emitted event to the page (any thread).
  virtual void deliver_event(const std::string& name, const std::string& payload_json) = 0;
  virtual void eval(const std::string& script) = 0;  // any thread
  // The folder picker: its title (naming the action, in the user's language) and the folder it
  // opens in (the user's home unless the page names another).
  struct FolderDialog {
    std::string title;
    std::string folder;
  };
  // Asks the user for one folder; answers a path or null (event-loop thread).
  virtual void pick_folder(const FolderDialog& dialog, ReplyFn reply) = 0;

  // The window services of core/window_services.h. The two dialogs are called from a worker
  // thread and wait for the answer; the other three hand their work to the event-loop thread.
  virtual std::optional<std::size_t> message_dialog(const WindowServices::MessageDialog& dialog) = 0;
  virtual Result<std::optional<std::string>> save_dialog(const WindowServices::SaveDialog& dialog) = 0;
  virtual Status set_clipboard_files(const std::vector<std::string>& uris) = 0;
  virtual Status start_file_drag(const std::vector<std::string>& uris) = 0;
  virtual Status popup_menu(const std::vector<std::string>& labels, double x, double y,
                            std::function<void(std::size_t)> chosen) = 0;
};

// The folders the folder dialog gave as the user's choice during this run.
class PickedFolders {
 public:
  void add(std::string path);
  bool contains(std::string_view path) const;

 private:
  mutable std::mutex mu_;  // guards paths_
  std::set<std::string, std::less<>> paths_;
};

// The page's event subscriptions ("plugin:event|listen"): event name -> subscription ids.
class EventRegistry {
 public:
  int listen(const std::string& event);
  void unlisten(const std::string& event, int id);
  bool has_listeners(const std::string& event) const;

 private:
  mutable std::mutex mu_;
  int next_id_ = 1;
  std::multimap<std::string, int> subs_;
};

struct Shell::Impl {
  ShellConfig config;
  ShellMode mode = ShellMode::Headless;
  std::shared_ptr<StateStore> store = std::make_shared<StateStore>();
  std::unique_ptr<Backend> backend;

  CommandHandler commands;
  CommandHandler plugins;
  std::function<bool()> on_close;
  std::function<bool(std::optional<int>)> on_exit;
  EventRegistry events;
  PickedFolders picked;

  // Headless form: where the page is served.
  std::string page_url;
  std::string token;
  std::uint16_t port = 0;

  int exit_code = 0;
  bool running = false;
  std::atomic<bool> restart_requested{false};
  std::function<void()> before_restart;  // set before run(), read on the main thread after the loop
  std::atomic<bool> loop_ended{false};

  // Every command from the page, on the event-loop thread. local_page: the request came from
  // the program's own page; window_label: the calling window.
  void handle(CommandRequest request, std::string_view window_label, bool local_page);
  // Sends an event to the page (any thread).
  void emit(const std::string& event, const nlohmann::ordered_json& payload);
  // A close request of the window; true when it was let through (the window then closes).
  bool close_requested();
  // Asks the loop to end (event-loop thread); the exit handler may prevent it.
  void request_exit(std::optional<int> code);

 private:
  bool handle_builtin_plugin(CommandRequest& request);
};

// Builders of the two forms.
Result<std::unique_ptr<Backend>> make_headless_backend(Shell::Impl& impl);
Result<std::unique_ptr<Backend>> make_gtk_backend(Shell::Impl& impl);

// Makes a reply callable once only, from any thread.
ReplyFn once(ReplyFn reply);

}  // namespace sorvik::shell
