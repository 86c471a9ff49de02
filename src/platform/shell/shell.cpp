// The shell's shared part: command routing with the access check, the shell's own plug-in
// commands, event subscriptions, exit and restart, and the thread-safe services.
#include "platform/shell/shell.h"

#include <unistd.h>

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "platform/bounded_io/listing.h"
#include "platform/desktop_dirs/desktop_dirs.h"
#include "platform/shell/shell_impl.h"

namespace sorvik::shell {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

// Routes the page's commands, tracks its event subscriptions and carries exit and restart requests
// to the event loop. A request enters Impl::handle, which guards its reply and normalizes its
// arguments; plug-in names must then pass the capability check before the built-in chain and the
// plug-in handler see them, while other names go straight to the command handler. Exit requests
// meet in request_exit, where the exit handler may refuse; otherwise the backend quits and run()
// returns or replaces the process. The handlers are plain fields without a lock, so they are set
// before run().
std::string arg_error(std::string_view command, std::string_view key, std::string_view why) {
  return fmt::format("invalid argument \"{}\" of command \"{}\": {}", key, command, why);
}

// The folder picker of "plugin:dialog|open": the page's title (it names the action in the
// user's language) and a start in `defaultPath` when that is an existing folder, else in the
// user's home, so the picker never opens on the "Recent" list. Whether each is a folder is asked
// through the gate: one on a share that does not answer is passed over (the picker would list it).
Backend::FolderDialog folder_dialog_of(const json& args) {
  Backend::FolderDialog d;
  // value() throws on anything but an object, so this relies on Impl::handle having turned null
  // arguments into {} and refused other types.
  const json options = args.value("options", json::object());
  if (!options.is_object()) return d;
  if (options.contains("title") && options["title"].is_string()) d.title = options["title"].get<std::string>();
  if (options.contains("defaultPath") && options["defaultPath"].is_string()) {
    const std::string wanted = options["defaultPath"].get<std::string>();
    // A relative path fails the first test and is never looked up on disk. A refused path leaves
    // the folder empty, which selects the home folder below.
    if (wanted.starts_with('/') && bounded_io::folder_status(wanted) == 0) d.folder = wanted;
  }
  if (d.folder.empty()) {
    if (auto home = desktop_dirs::home_dir(); home && bounded_io::folder_status(home->string()) == 0)
      d.folder = home->string();
  }
  return d;
}

// Replaces the process image with a fresh start of the same program and arguments.
void exec_self() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);  // fs-gate: system /proc/self/cmdline
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  // The arguments are separated and ended by NUL bytes. For "app\0-x\0" (7 bytes), start goes 0,
  // 4, 7 and the loop stops, so the final NUL adds no empty argument, while an empty argument in
  // the middle is kept.
  for (size_t start = 0; start < all.size();) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  std::vector<char*> argv;
  // The pointers refer to the strings' own buffers, so args must stay alive and unchanged until
  // execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A successful execv discards whatever is still in the stdio buffers, so they are written out
  // first.
  std::fflush(nullptr);
  // After an update has replaced the program file, /proc/self/exe names the old, deleted file:
  // start the file now at that path, so the restart runs the new release.
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();  // fs-gate: system /proc/self/exe
  // Ten characters, counting the leading space: "/opt/app (deleted)" shrinks from 18 to 8 and
  // becomes "/opt/app".
  constexpr std::string_view kDeleted = " (deleted)";
  if (ec || exe.empty()) exe = "/proc/self/exe";
  else if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  ::execv(exe.c_str(), argv.data());
  // Reached only when execv failed, because on success it does not return. The caller then carries
  // on and returns its exit code.
  std::fprintf(stderr, "[shell] restart failed: %s\n", std::strerror(errno));
}

}  // namespace

// Every copy of the returned function shares one flag, and the atomic exchange lets a single
// caller through even when two threads race. Later answers are dropped silently.
ReplyFn once(ReplyFn reply) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [reply = std::move(reply), done](bool ok, ojson value, std::string_view kind) {
    if (done->exchange(true)) return;
    if (reply) reply(ok, std::move(value), kind);
  };
}

// Ids start at 1 and come from one counter for all events, so listening to the same event twice
// gives two separate subscriptions.
int EventRegistry::listen(const std::string& event) {
  std::lock_guard lock(mu_);
  int id = next_id_++;
  subs_.emplace(event, id);
  return id;
}

// Removes the entry only when both event and id match; any other pair changes nothing. The return
// right after erase matters, since the iterator is invalid from then on.
void EventRegistry::unlisten(const std::string& event, int id) {
  std::lock_guard lock(mu_);
  auto [b, e] = subs_.equal_range(event);
  for (auto it = b; it != e; ++it)
    if (it->second == id) {
      subs_.erase(it);
      return;
    }
}

bool EventRegistry::has_listeners(const std::string& event) const {
  std::lock_guard lock(mu_);
  return subs_.count(event) > 0;
}

// Returns true once the name is recognized, even if the answer was an error. False means the
// request is untouched, so handle() can still move it on to the plug-in handler.
bool Shell::Impl::handle_builtin_plugin(CommandRequest& req) {
  const std::string& name = req.name;
  const json& args = req.args;
  if (name == "plugin:app|version") {
    req.reply(true, config.version);
  } else if (name == "plugin:app|name") {
    req.reply(true, config.product_name);
  } else if (name == "plugin:app|identifier") {
    req.reply(true, config.identifier);
  } else if (name == "plugin:event|listen") {
    // contains() has to come first: operator[] on a const json object must not be given a missing
    // key.
    if (!args.contains("event") || !args["event"].is_string()) {
      req.reply(false, arg_error("listen", "event", "expected a string"));
    } else {
      req.reply(true, events.listen(args["event"].get<std::string>()));
    }
  } else if (name == "plugin:event|unlisten") {
    if (!args.contains("event") || !args["event"].is_string()) {
      req.reply(false, arg_error("unlisten", "event", "expected a string"));
    } else if (!args.contains("eventId") || !args["eventId"].is_number_integer()) {
      req.reply(false, arg_error("unlisten", "eventId", "expected an integer"));
    } else {
      events.unlisten(args["event"].get<std::string>(), args["eventId"].get<int>());
      req.reply(true, nullptr);
    }
  } else if (name == "plugin:event|emit" || name == "plugin:event|emit_to") {
    if (!args.contains("event") || !args["event"].is_string()) {
      // Takes the part after the bar, so "plugin:event|emit_to" is reported as "emit_to".
      req.reply(false, arg_error(name.substr(name.find('|') + 1), "event", "expected a string"));
    } else {
      emit(args["event"].get<std::string>(), args.value("payload", json(nullptr)));
      req.reply(true, nullptr);
    }
  } else if (name == "plugin:dialog|open") {
    // A folder the user picked may later be named as a copy's destination.
    backend->pick_folder(folder_dialog_of(args), [this, reply = std::move(req.reply)](bool ok, ojson value) {
      // Recorded before the reply, so a command the page sends on receiving the path already finds
      // it. A null answer is not recorded.
      if (ok && value.is_string()) picked.add(value.get<std::string>());
      reply(ok, std::move(value));
    });
  } else if (name == "plugin:process|exit") {
    int code = args.contains("code") && args["code"].is_number_integer() ? args["code"].get<int>() : 0;
    // Answered before the exit request, because that may end the loop. A missing or non-integer
    // code counts as 0.
    req.reply(true, nullptr);
    request_exit(code);
  } else if (name == "plugin:process|restart") {
    req.reply(true, nullptr);
    restart_requested = true;
    request_exit(0);
  } else {
    return false;
  }
  return true;
}

void Shell::Impl::handle(CommandRequest req, std::string_view window_label, bool local_page) {
  // Wrapped before anything can answer, so all paths below share the same single-use reply.
  req.reply = once(std::move(req.reply));
  if (req.args.is_null()) req.args = json::object();
  if (!req.args.is_object()) {
    req.reply(false, fmt::format("invalid arguments of command \"{}\": expected a JSON object", req.name));
    return;
  }
  if (req.name.starts_with("plugin:")) {
    // Checked before any handler runs, so an ungranted name is answered "not allowed" even if no
    // handler knows it.
    if (!config.capabilities.allows(req.name, window_label, local_page)) {
      req.reply(false, command_not_allowed(req.name));
      return;
    }
    if (handle_builtin_plugin(req)) return;
    // The reply and name are copied because req is moved into the handler. The copy shares the
    // single-use flag, so a handler that answers and still returns false causes no second answer.
    auto reply = req.reply;
    std::string name = req.name;
    if (!plugins || !plugins(std::move(req))) reply(false, command_not_found(name));
    return;
  }
  auto reply = req.reply;
  std::string name = req.name;
  if (!commands || !commands(std::move(req))) reply(false, command_not_found(name));
}

void Shell::Impl::emit(const std::string& event, const nlohmann::ordered_json& payload) {
  // The window form skips the serialization when nobody listens; the headless form passes every
  // event to its backend.
  if (mode == ShellMode::Gui && !events.has_listeners(event)) return;
  // Compact output with non-ASCII characters escaped. Invalid UTF-8 becomes the replacement
  // character instead of raising an exception.
  backend->deliver_event(event, payload.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace));
}

// The handler's true means "prevent", so the result is inverted here. Without a handler the close
// goes through.
bool Shell::Impl::close_requested() {
  if (on_close && on_close()) return false;
  return true;
}

// Requests after the first successful one are ignored. The handler sees the code as given, so it
// can tell an absent code from 0; the stored exit code is 0 in both cases.
void Shell::Impl::request_exit(std::optional<int> code) {
  if (loop_ended) return;
  if (on_exit && on_exit(code)) return;
  exit_code = code.value_or(0);
  loop_ended = true;
  backend->quit();
}

// ---- Shell ------------------------------------------------------------------------------------

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the public header
// only declares.
Shell::~Shell() = default;

Result<std::shared_ptr<Shell>> Shell::create(ShellConfig config, ShellMode mode) {
  auto impl = std::make_unique<Impl>();
  // Config, mode and assets are filled in before the backend is built, since the builder receives
  // this Impl by reference. Moving the unique_ptr later does not move the Impl, so that reference
  // stays valid.
  impl->config = std::move(config);
  impl->mode = mode;
  if (!impl->config.assets) impl->config.assets = &compiled_assets();
  auto backend = mode == ShellMode::Gui ? make_gtk_backend(*impl) : make_headless_backend(*impl);
  if (!backend) return fail(backend.error());
  impl->backend = std::move(*backend);
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<Shell>(new Shell(std::move(impl)));
}

ShellMode Shell::mode() const { return impl_->mode; }
const ShellConfig& Shell::config() const { return impl_->config; }
std::shared_ptr<StateStore> Shell::store() const { return impl_->store; }
void Shell::set_command_handler(CommandHandler h) { impl_->commands = std::move(h); }
void Shell::set_plugin_handler(CommandHandler h) { impl_->plugins = std::move(h); }
void Shell::set_close_request_handler(std::function<bool()> h) { impl_->on_close = std::move(h); }
void Shell::set_exit_request_handler(std::function<bool(std::optional<int>)> h) {
  impl_->on_exit = std::move(h);
}

void Shell::set_before_restart(std::function<void()> hook) { impl_->before_restart = std::move(hook); }

// The order is start, setup hook, loop. A failed hook returns 101 without entering the loop.
int Shell::run(std::function<Status()> setup_hook) {
  impl_->running = true;
  impl_->backend->start();
  if (setup_hook) {
    auto status = setup_hook();
    if (!status) {
      std::fprintf(stderr, "Failed to setup app: %s\n", status.error().text().c_str());
      std::fflush(stderr);
      return 101;
    }
  }
  impl_->backend->run_loop();
  if (impl_->restart_requested) {
    impl_->backend.reset();  // closes the listener and the window before the new image starts
    // The backend is already null here, so the hook must not use Shell calls that need it, such as
    // run_on_main() or eval().
    if (impl_->before_restart) impl_->before_restart();
    exec_self();
  }
  return impl_->exit_code;
}

void Shell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  impl_->emit(std::string(event), payload);
}

void Shell::eval(std::string_view script) { impl_->backend->eval(std::string(script)); }
void Shell::run_on_main(std::function<void()> fn) { impl_->backend->post(std::move(fn)); }

// Returns before the window changes, as the work is only queued; window_visible() read straight
// afterwards may still give the old state.
void Shell::show_window() {
  impl_->backend->post([impl = impl_.get()] { impl->backend->show(); });
}
void Shell::hide_window() {
  impl_->backend->post([impl = impl_.get()] { impl->backend->hide(); });
}
void Shell::focus_window() {
  impl_->backend->post([impl = impl_.get()] { impl->backend->focus(); });
}
void Shell::unminimize_window() {
  impl_->backend->post([impl = impl_.get()] { impl->backend->unminimize(); });
}
// Goes through request_exit on the loop thread, so the exit handler can still prevent it.
void Shell::exit(int code) {
  impl_->backend->post([impl = impl_.get(), code] { impl->request_exit(code); });
}
void Shell::restart() {
  impl_->backend->post([impl = impl_.get()] {
    impl->restart_requested = true;
    impl->request_exit(0);
  });
}

bool Shell::window_visible() const { return impl_->backend->state().visible; }
bool Shell::window_focused() const { return impl_->backend->state().focused; }
WindowState Shell::window_state() const { return impl_->backend->state(); }
std::string Shell::page_url() const { return impl_->page_url; }
std::uint16_t Shell::port() const { return impl_->port; }
std::string Shell::token() const { return impl_->token; }

// Only the exact value "headless" forces a form; anything else falls through to the display test.
// An empty variable counts as unset, so DISPLAY="" without WAYLAND_DISPLAY gives Headless.
ShellMode choose_mode() {
  const char* forced = std::getenv("SORVIK_SHELL");
  if (forced && std::string_view(forced) == "headless") return ShellMode::Headless;
  const char* x = std::getenv("DISPLAY");
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  bool display = (x && *x) || (wl && *wl);
  return display ? ShellMode::Gui : ShellMode::Headless;
}

}  // namespace sorvik::shell
