// Assembling the desktop application around the window shell.
#include "app/run.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include <tbb/global_control.h>

#include "app/close.h"
#include "app/desktop.h"
#include "app/dispatcher.h"
#include "app/setup.h"
#include "app/window_callbacks.h"
#include "core/language.h"
#include "core/panic.h"
#include "core/private_files.h"
#include "core/process.h"
#include "core/runtime.h"
#include "db/start_check.h"
#include "fileops/deep_link.h"
#include "fileops/open_guard.h"
#include "platform/desktop_dirs/desktop_dirs.h"
#include "platform/shell/shell.h"
#include "platform/single_instance/data_lock.h"
#include "platform/single_instance/single_instance.h"
#include "remote/open_trust.h"
#include "smb/addresses.h"
#include "smb/connections.h"

namespace sorvik {

namespace fs = std::filesystem;

namespace {

// The window "main" of the shell as the core drives it.
class ShellHost final : public DesktopHost {
 public:
  explicit ShellHost(std::shared_ptr<shell::Shell> s) : shell_(std::move(s)) {}
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override { shell_->emit(event, payload); }
  void eval(std::string_view script) override { shell_->eval(script); }
  void run_on_main(std::function<void()> fn) override { shell_->run_on_main(std::move(fn)); }
  void show_window() override { shell_->show_window(); }
  void hide_window() override { shell_->hide_window(); }
  void focus_window() override { shell_->focus_window(); }
  void exit(int code) override { shell_->exit(code); }
  void restart() override { shell_->restart(); }
  bool has_main_window() const override { return true; }
  bool window_visible() const override { return shell_->window_visible(); }
  bool window_focused() const override { return shell_->window_focused(); }
  void unminimize_window() override { shell_->unminimize_window(); }
  void set_close_request_handler(std::function<bool()> handler) override {
    shell_->set_close_request_handler(std::move(handler));
  }

 private:
  std::shared_ptr<shell::Shell> shell_;
};

// One thread fewer than the processors for the global work-stealing pool, at least one.
void size_global_pool() {
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  const std::size_t threads = cpus > 2 ? static_cast<std::size_t>(cpus - 1) : 1;
  static tbb::global_control pool(tbb::global_control::max_allowed_parallelism, threads);
}

// build_context on a thread with an 8 MiB stack.
shell::ShellConfig build_config() {
  struct Job {
    std::optional<Result<shell::ShellConfig>> result;
    bool panicked = false;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    try {
      j->result.emplace(shell::build_context());
    } catch (...) {
      j->panicked = true;
    }
    return nullptr;
  };
  const int rc = pthread_create(&thread, &attr, body, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal_startup("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (job.panicked || !job.result || !*job.result) {
    const std::string why = (job.result && !*job.result) ? job.result->error().text() : "panic";
    std::fprintf(stderr, "the generated configuration panicked during its creation: %s\n", why.c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(**job.result);
}

using Instance = std::unique_ptr<single_instance::Listener>;

// How long a start waits for an instance that is closing: its close bound and a little more.
constexpr auto kClosingWait =
    std::chrono::duration_cast<std::chrono::milliseconds>(CLOSE_BOUND) + std::chrono::seconds(5);

// Becomes the one instance; nullopt when the arguments went to the running one. An instance
// that is closing is waited for (it lets go of the data folder as it ends) and then replaced.
std::optional<Instance> claim_instance(const std::vector<std::string>& args,
                                       const std::optional<fs::path>& data_dir) {
  fs::path fallback = data_dir ? *data_dir : fs::temp_directory_path();
  std::error_code ec;
  single_instance::Message message{args, fs::current_path(ec).string()};
  const auto socket = single_instance::socket_path(fallback);
  for (int round = 0; round < 2; ++round) {
    auto got = single_instance::acquire(socket, message);
    if (!got) {
      // With a data folder its lock decides next whether this start may run (and says why not).
      if (!data_dir) diag("[single-instance] {}; running without it", got.error().text());
      return Instance{};
    }
    if (std::holds_alternative<single_instance::Forwarded>(*got)) return std::nullopt;
    if (auto* listener = std::get_if<Instance>(&*got)) return std::move(*listener);
    // Closing: wait until it lets go of the data folder (its socket goes first), then again.
    diag("[single-instance] the running instance is closing; waiting for it to end");
    if (data_dir) (void)single_instance::lock_data_folder(*data_dir, kClosingWait);
  }
  diag("[single-instance] the running instance is still closing; running without the socket");
  return Instance{};
}

// "plugin:updater|check" and "plugin:updater|download_and_install", off the event loop.
bool handle_updater_command(const AppContext& ctx, const std::shared_ptr<Desktop>& desktop, CommandRequest r) {
  const bool check = r.name == "plugin:updater|check";
  const bool install = r.name == "plugin:updater|download_and_install";
  if (!check && !install) return false;
  auto updater = desktop->updater;
  if (!updater) {
    r.reply(false, nlohmann::json("no update endpoint is configured"));
    return true;
  }
  std::int64_t rid = 0;
  if (install) {
    auto it = r.args.find("rid");
    if (it == r.args.end() || !it->is_number_integer()) {
      r.reply(false, nlohmann::json("invalid argument \"rid\" of command \"download_and_install\""));
      return true;
    }
    rid = it->get<std::int64_t>();
  }
  auto job = [updater, check, rid, reply = std::move(r.reply)] {
    if (check) {
      auto found = updater->check();
      if (!found) return reply(false, nlohmann::json(found.error().text()));
      return reply(true, *found);
    }
    auto ok = updater->download_and_install(rid);
    if (!ok) return reply(false, nlohmann::json(ok.error().text()));
    reply(true, nullptr);
  };
  if (ctx.runtime) ctx.runtime->spawn_blocking(std::move(job));
  else job();
  return true;
}

std::shared_ptr<Desktop> make_desktop(const std::shared_ptr<shell::Shell>& shell, std::vector<std::string> args) {
  auto d = std::make_shared<Desktop>();
  d->host = std::make_shared<ShellHost>(shell);
  d->args = std::move(args);
  d->version = shell->config().version;
  if (shell->mode() == shell::ShellMode::Gui) {
    d->shortcuts = hotkey::make_system_shortcuts();
    d->make_tray = [](tray::TrayOptions o) { return tray::create_indicator(std::move(o)); };
  } else {
    d->shortcuts = hotkey::make_unavailable_shortcuts("global shortcuts need a display; this session has none");
  }
  if (auto a = autostart::Autostart::for_current_user()) d->autostart = std::make_shared<autostart::Autostart>(*a);
  auto settings = shell->config().plugins.value("updater", nlohmann::json::object());
  auto config = updater::config_from_plugin_settings(settings, shell->config().version);
  if (!config.endpoints.empty()) d->updater = std::make_shared<updater::UpdaterService>(std::move(config));
  d->applications_dir = desktop_dirs::applications_dir();
  d->deep_link_handler = [](const AppContext& ctx, const std::string& url) { fileops::handle_deep_link(ctx, url); };
  return d;
}

// Why the data folder's lock was not taken, in the UI language of this moment.
std::string lock_refusal_text(const fs::path& data_dir, const AppError& error) {
  if (error.error_kind() == kErrDataFolderHeld) return single_instance::held_elsewhere_text(data_dir);
  return fmt::format(fmt::runtime(pick_text("Sorvik을 시작할 수 없습니다: 데이터 폴더 {}을(를) 잠글 수 없습니다({}).",
                                            "Sorvik cannot start: its data folder {} cannot be locked ({}).",
                                            "Sorvik を起動できません: データフォルダー {} をロックできません ({})。")),
                     private_files::shown_path(data_dir).string(), error.detail());
}

// The headless form's page port is another program's, or SORVIK_PORT names no port (0).
std::string page_port_text(std::uint16_t port) {
  if (port == 0) {
    return std::string(pick_text("Sorvik을 시작할 수 없습니다: SORVIK_PORT는 1에서 65535 사이의 포트 번호여야 합니다.",
                                 "Sorvik cannot start: SORVIK_PORT must be a port number from 1 to 65535.",
                                 "Sorvik を起動できません: SORVIK_PORT は 1 から 65535 のポート番号にしてください。"));
  }
  return fmt::format(fmt::runtime(pick_text(
                         "Sorvik이 127.0.0.1:{0}(SORVIK_PORT)에서 페이지를 열 수 없습니다: 다른 프로그램이 그 포트를 "
                         "쓰고 있습니다. 그 프로그램을 끝내거나 다른 포트를 정한 뒤 Sorvik을 다시 시작하세요.",
                         "Sorvik cannot serve its page on 127.0.0.1:{0} (SORVIK_PORT): another program uses that "
                         "port. End that program or choose another port, and start Sorvik again.",
                         "Sorvik は 127.0.0.1:{0} (SORVIK_PORT) でページを提供できません: 別のプログラムがその"
                         "ポートを使っています。そのプログラムを終了するか別のポートを選んでから Sorvik をもう一度"
                         "起動してください。")),
                     port);
}

}  // namespace

int run_app(int argc, char** argv) {
  // A closed pipe (standard error of a launcher that went away, a peer's socket) fails the one
  // write instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  size_global_pool();

  std::optional<fs::path> data_dir;
  if (auto d = desktop_dirs::app_data_dir()) data_dir = *d;
  // The data folder is checked and held before anything of this start touches it (the instance
  // socket may live there, the lock file does); from here on it is reached through the held
  // descriptor only.
  if (data_dir) {
    data_dir = hold_data_folder_or_end(*data_dir);
  }
  auto instance = claim_instance(args, data_dir);
  if (!instance) return 0;
  // Held until the process ends: a start whose hand-over failed never runs beside the first.
  single_instance::DataFolderLock data_lock;
  if (data_dir) {
    auto locked = single_instance::lock_data_folder(*data_dir);
    if (!locked) refuse_start(data_dir, [&] { return lock_refusal_text(*data_dir, locked.error()); });
    data_lock = std::move(*locked);
    // What would end the start later (a database another program holds, a full disk, a link
    // among the database's files) ends it now, before the page is served.
    if (const auto check = db::check_database_for_start(*data_dir); check.problem != db::StartProblem::None) {
      refuse_start(data_dir, [&] { return db::start_problem_text(check, *data_dir); });
    }
  }

  auto config = build_config();
  auto built = shell::Shell::create(std::move(config), shell::choose_mode());
  if (!built && (built.error().error_kind() == kErrPortTaken || shell::port_from_environment() == 0)) {
    refuse_start(data_dir, [&] { return page_port_text(shell::port_from_environment().value_or(0)); });
  }
  if (!built) fatal_startup(fmt::format("error while building the window shell: {}", built.error().text()));
  std::shared_ptr<shell::Shell> shell = *built;

  // The open guard admits paths on the NAS server's shares as the NAS client decides.
  fileops::set_remote_path_trust(remote::remote_path_trusted);
  // Their hits are share addresses: opened through the share's mount, or its URL when unmounted.
  fileops::set_share_resolver([](std::string_view address) {
    if (auto local = smb::local_path_of_address(smb::list_net_connections(), address)) return *local;
    return smb::address_url(address);
  });

  auto desktop = make_desktop(shell, std::move(args));
  {
    // Both stay alive until _exit: the release may run on any thread, once.
    auto* listener = instance->get();
    auto* lock = &data_lock;
    auto once = std::make_shared<std::once_flag>();
    if (listener) desktop->mark_closing = [listener] { listener->mark_closing(); };
    desktop->release_instance = [listener, lock, once] {
      std::call_once(*once, [&] {
        if (listener) listener->withdraw();
        lock->release();
      });
    };
  }
  AppContext ctx;
  ctx.shell = desktop->host;
  ctx.runtime = std::make_shared<Runtime>();
  ctx.store = shell->store();
  ctx.data_dir = data_dir;
  ctx.store->manage<Desktop>(desktop);
  ctx.store->manage<WindowServices>(shell->window_services());
  {
    const AppContext plain = ctx;
    ctx.on_language_changed = [plain] { rebuild_tray_menu(plain); };
  }

  shell->set_command_handler([ctx](CommandRequest r) { return command_dispatcher(ctx, std::move(r)); });
  shell->set_plugin_handler([ctx, desktop](CommandRequest r) { return handle_updater_command(ctx, desktop, std::move(r)); });
  shell->set_exit_request_handler([ctx](std::optional<int> code) { return on_run_event(ctx, code); });
  shell->set_before_restart([desktop] { desktop->release_instance(); });
  desktop->shortcuts->set_handler(
      [ctx](const hotkey::Accelerator&, hotkey::ShortcutState state) { on_global_shortcut(ctx, state); });
  if (*instance) {
    (*instance)->start([ctx](single_instance::Message m) {
      ctx.shell->run_on_main([ctx, m = std::move(m)] { on_second_instance(ctx, m.args, m.cwd); });
    });
  }

  const int code = shell->run([ctx] { return setup_app(ctx); });
  // Work still running (background loops, indexing, copies) is neither awaited nor cancelled:
  // it ends with the process, so the runtime's threads are not joined. A thread stuck in a
  // mount that does not answer outlives _exit and keeps the descriptors open: what a new start
  // checks is let go of first.
  desktop->release_instance();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace sorvik
