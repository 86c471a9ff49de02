// The setup sequence, step by step in its fixed order.
#include "app/setup.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <source_location>

#include <fmt/format.h>

#include "app/background.h"
#include "app/close.h"
#include "app/desktop.h"
#include "app/general_commands.h"
#include "app/stale_install.h"
#include "app/startup_tasks.h"
#include "app/window_callbacks.h"
#include "core/app_state.h"
#include "core/clock.h"
#include "core/language.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/process.h"
#include "core/runtime.h"
#include "db/backups.h"
#include "db/maintenance.h"
#include "db/migrate.h"
#include "db/start_check.h"
#include "excludes/excludes.h"
#include "files/move_record.h"
#include "indexer/nas_poller.h"
#include "names/db_link.h"
#include "platform/autostart/desktop_entry.h"

namespace sorvik {

namespace fs = std::filesystem;

namespace {

// Created private to the user and held (the run has usually held it already: the same road
// comes back); a folder that another user owns or can change, or a link, ends the start with
// the message that says why.
fs::path resolve_data_dir(const AppContext& ctx) {
  if (!ctx.data_dir) fatal_startup("failed to resolve app data dir");
  return hold_data_folder_or_end(*ctx.data_dir);
}

// Step 10 failed on a file it keeps (the check before the page was served passed, so another
// program or the disk changed meanwhile): a refusal that says why, or a fatal error.
[[noreturn]] void end_without_database(const fs::path& data_dir, const AppError& error) {
  const auto check = db::start_problem_of(error, data_dir);
  if (check.problem == db::StartProblem::None) fatal_startup(error.text());
  refuse_start(data_dir, [&] { return db::start_problem_text(check, data_dir); });
}

void spawn_blocking(const AppContext& ctx, std::function<void()> job) {
  if (ctx.runtime) ctx.runtime->spawn_blocking(std::move(job));
}

// Steps 18-20: background.json, the hotkey and background::State.
void register_background_state(const AppContext& ctx, Desktop& desktop) {
  const background::Prefs prefs = background::load_prefs(background::background_settings_path(ctx));
  std::optional<std::string> error;
  if (prefs.hotkey && desktop.shortcuts) {
    error = background::register_hotkey(*desktop.shortcuts, std::nullopt, prefs.hotkey);
    if (error) diag("[hotkey] 등록 실패: {}", *error);
  }
  ctx.store->manage<background::State>(std::make_shared<background::State>(prefs, error));
}

// Step 21: the tray icon "main".
Status create_tray(const AppContext& ctx, Desktop& desktop) {
  if (!desktop.make_tray) {
    // The headless shell has no notification area: there is no tray to build.
    diag("[tray] no tray icon in this session");
    return {};
  }
  tray::TrayOptions options;
  options.id = "main";
  options.tooltip = "Sorvik";
  options.menu = build_tray_menu();
  options.menu_on_left_click = false;
  options.on_menu = [ctx](const std::string& id) { on_menu_event(ctx, id); };
  options.on_icon = [ctx](const tray::IconEvent& e) { on_tray_icon_event(ctx, e); };
  auto icon = desktop.make_tray(std::move(options));
  if (!icon) return fail(icon.error());
  desktop.tray = *icon;
  return {};
}

// Step 22: the marker wins over "--hidden".
void first_show(const AppContext& ctx, const Desktop& desktop, const fs::path& data_dir) {
  const fs::path marker = data_dir / std::string(SHOW_NEXT_START_FILE);
  if (::unlink(marker.c_str()) == 0) {  // fs-gate: own the show marker in the data folder
    show_main_window(ctx);
    return;
  }
  const bool hidden = std::find(desktop.args.begin(), desktop.args.end(), "--hidden") != desktop.args.end();
  if (!hidden) show_main_window(ctx);
}

}  // namespace

Status setup_app(const AppContext& ctx) {
  // 1.
  const auto start = clock().steady_now();
  auto desktop = desktop_of(ctx);
  if (!desktop || !ctx.store) return fail(AppError::shell("the desktop services are not registered"));

  // 2-4.
  const fs::path data_dir = resolve_data_dir(ctx);
  install_panic_hook(data_dir / "crash.log");
  append_log(data_dir, "startup", desktop->version);

  // 5-6.
  remove_stale_user_install();
  APP_DATA_DIR.set(data_dir);
  EXCLUDES_DATA_DIR.set(data_dir);
  files::record_moves_in(data_dir / files::kPendingMovesFolder);

  // 7-8.
  excludes::load_and_install_excludes(data_dir);
  NAMES_DIR.set(data_dir / "names");
  names::install_db_link();
  NamesLoadingTicket folder_setup_unit = NamesLoadingTicket::raise();

  // 9. Deep links arrive from later starts through the single instance, and the session hands
  // "sorvik:" links to the program through its URL-scheme desktop entry.
  desktop->deep_link_listener = [ctx](const std::vector<std::string>& urls) {
    on_deep_link(ctx, nlohmann::json(urls));
  };
  if (desktop->applications_dir) {
    if (auto exe = autostart::current_executable()) {
      if (auto ok = autostart::register_url_scheme(*desktop->applications_dir, *exe); !ok) {
        diag("[deep-link] scheme handler not registered: {}", ok.error().text());
      }
    }
  }

  // 10.
  const auto db_start = clock().steady_now();
  auto db = db::open_db_with_fallback(data_dir);
  if (!db) end_without_database(data_dir, db.error());
  const auto db_open_ms = elapsed_ms(db_start);
  diag("[startup] db_open={}ms", db_open_ms);

  // 11-12.
  if (auto ok = db::start_migration_thread(*db, [] { return CLOSING.load(); }); !ok) {
    fatal_startup(fmt::format("failed to start the migration thread: {}", ok.error().text()));
  }
  append_log(data_dir, "timing", fmt::format("db_open={}ms", db_open_ms));

  // 13.
  auto state = std::make_shared<AppState>();
  state->db = *db;
  ctx.store->manage<AppState>(state);

  // 14. Temporaries of a process killed mid-write go before anything of this start writes.
  remove_stale_temporaries(data_dir);
  spawn_blocking(ctx, [data_dir] { sweep_copy_leftovers(data_dir); });
  spawn_blocking(ctx, [data_dir] { db::prune_db_backups(data_dir); });
  spawn_blocking(ctx, [db = *db, data_dir] { db::maintenance_job(db, data_dir); });
  spawn_blocking(ctx, [db = *db] { db::checkpoint_loop(db, [] { return CLOSING.load(); }); });
  spawn_blocking(ctx, [db = *db, shell = ctx.shell] { indexer::nas_poller(db, shell, [] { return CLOSING.load(); }); });

  // 15.
  if (ctx.runtime) {
    auto unit = std::make_shared<NamesLoadingTicket>(std::move(folder_setup_unit));
    ctx.runtime->spawn(
        [ctx, db = *db, watchers = state->watchers, unit] { folder_setup(ctx, db, watchers, std::move(*unit)); });
  } else {
    folder_setup(ctx, *db, state->watchers, std::move(folder_setup_unit));
  }

  // 16.
  if (desktop->host && desktop->host->has_main_window()) {
    desktop->host->set_close_request_handler([ctx] { return on_main_window_event(ctx); });
  }

  // 17.
  if (auto lang = read_language_file(data_dir)) exchange_ui_language(*lang);

  // 18-20.
  register_background_state(ctx, *desktop);

  // 21.
  if (auto ok = create_tray(ctx, *desktop); !ok) {
    // The shell ends the process with 101 on this answer: the log gets the same block as any
    // other start-up that cannot complete.
    report_panic(fmt::format("Failed to setup app: {}", ok.error().text()),
                 format_location(std::source_location::current()));
    return ok;
  }

  // 22.
  first_show(ctx, *desktop, data_dir);

  // 23. Links of this start.
  for (const auto& url : links_of_args(desktop->args)) {
    if (desktop->deep_link_handler) {
      desktop->deep_link_handler(ctx, url);
    } else {
      diag("[deep-link] ignored (no link handler): {}", url);
    }
  }

  // 24.
  const auto total_ms = elapsed_ms(start);
  diag("[startup] setup_total={}ms", total_ms);
  append_log(data_dir, "timing", fmt::format("setup_total={}ms", total_ms));

  // 25.
  if (ctx.runtime && desktop->updater) {
    ctx.runtime->spawn_after(desktop->update_check_delay,
                             [ctx] { ctx.runtime->spawn_blocking([ctx] { check_for_update(ctx); }); });
  }
  return {};
}

}  // namespace sorvik
