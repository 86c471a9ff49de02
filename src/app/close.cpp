// The close sequence and the handling of exit requests.
#include "app/close.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "app/background.h"
#include "core/clock.h"
#include "app/desktop.h"
#include "core/log.h"
#include "core/process.h"
#include "core/runtime.h"
#include "db/maintenance.h"
#include "names/store_file.h"

namespace sorvik {

namespace {

std::int64_t ms_since(std::chrono::steady_clock::time_point start) {
  auto ms = elapsed_ms(start);
  return ms < 0 ? 0 : ms;
}

// "Keep in tray" holds only while a panel shows the tray icon to bring the window back from:
// in a session without one (no tray, or no status-notifier host), a hidden window could be
// found again only by starting Sorvik anew.
bool keep_in_tray(const AppContext& ctx) {
  auto d = desktop_of(ctx);
  if (!d || !d->tray || !d->tray->shown()) return false;
  auto state = ctx.store ? ctx.store->get<background::State>() : nullptr;
  if (!state) return false;
  std::lock_guard lock(state->prefs_mu);
  return state->prefs.keep_in_tray;
}

// Ends the process at CLOSE_BOUND if it still runs then. The normal end (_exit after the
// event loop) comes first and takes this thread with it.
void arm_close_bound(const AppContext& ctx) {
  auto d = desktop_of(ctx);
  std::function<void()> release = d ? d->release_instance : nullptr;
  const auto data_dir = data_dir_of(ctx);
  try {
    std::thread([release, data_dir] {
      std::this_thread::sleep_for(CLOSE_BOUND);
      diag("[close] not ended {}s after the request; ending now", CLOSE_BOUND.count());
      if (data_dir)
        append_log(*data_dir, "close", fmt::format("not ended after {}s; ended without waiting", CLOSE_BOUND.count()));
      if (release) release();
      std::fflush(stdout);
      std::fflush(stderr);
      ::_exit(0);
    }).detach();
  } catch (const std::system_error&) {
    diag("[close] no thread for the close bound");
  }
}

// Stops every watcher: they are dropped on a thread of their own, which the close waits for at
// most WATCHERS_STOP_BOUND. A watcher whose thread cannot end (one stuck in a mount that does not
// answer) then no longer holds the saves and the checkpoint; the exit cuts it off.
void stop_watchers(const std::shared_ptr<WatcherMap>& watchers) {
  auto stopped = std::make_shared<std::unordered_map<std::int64_t, std::shared_ptr<watcher::WatcherEntry>>>();
  {
    std::lock_guard lock(watchers->mu);
    stopped->swap(watchers->entries);
  }
  if (stopped->empty()) return;
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  try {
    std::thread([stopped, done]() mutable {
      stopped->clear();
      stopped.reset();
      done->set_value();
    }).detach();
  } catch (const std::system_error&) {
    stopped->clear();  // no thread to spare: stopped here
    return;
  }
  stopped.reset();
  if (ended.wait_for(WATCHERS_STOP_BOUND) != std::future_status::ready) {
    diag("[close] watchers not stopped within {}s; going on without them", WATCHERS_STOP_BOUND.count());
  }
}

void hide(const AppContext& ctx) {
  auto d = desktop_of(ctx);
  if (d && d->host && !d->host->has_main_window()) return;
  if (ctx.shell) ctx.shell->hide_window();
}

}  // namespace

bool on_main_window_event(const AppContext& ctx) {
  if (keep_in_tray(ctx)) {
    hide(ctx);
    return true;
  }
  begin_close(ctx);
  return true;
}

void begin_close(const AppContext& ctx) {
  if (CLOSING.exchange(true)) return;
  const auto start = clock().steady_now();
  // A start from now on waits for this process to end instead of handing over to it.
  if (auto d = desktop_of(ctx); d && d->mark_closing) d->mark_closing();
  arm_close_bound(ctx);
  hide(ctx);
  const auto data_dir = data_dir_of(ctx);
  const auto hidden_ms = ms_since(start);
  diag("[close] requested → hidden={}ms", hidden_ms);
  if (data_dir) append_log(*data_dir, "perf", fmt::format("close_hide_ms={}", hidden_ms));

  auto state = ctx.store ? ctx.store->get<AppState>() : nullptr;
  std::shared_ptr<db::Db> db = state ? state->db : nullptr;
  std::shared_ptr<WatcherMap> watchers = state ? state->watchers : nullptr;
  auto shell = ctx.shell;
  if (!ctx.runtime) {
    close_cleanup(shell, db, watchers, data_dir);
    return;
  }
  ctx.runtime->spawn_blocking([shell, db, watchers, data_dir] { close_cleanup(shell, db, watchers, data_dir); });
}

void close_cleanup(const std::shared_ptr<ShellServices>& shell, const std::shared_ptr<db::Db>& db,
                   const std::shared_ptr<WatcherMap>& watchers,
                   const std::optional<std::filesystem::path>& data_dir) {
  const auto start = clock().steady_now();
  // Entries are dropped after the lock is released; dropping one stops its watcher.
  if (watchers) stop_watchers(watchers);
  // The name stores changed since their last save go to disk before the process ends.
  names::save_dirty_name_indexes();
  const auto watchers_ms = ms_since(start);
  if (db) {
    if (auto st = db::truncate_wal(*db); !st) diag("[close] log not truncated: {}", st.error().text());
  }
  const auto total_ms = ms_since(start);
  const auto checkpoint_ms = total_ms > watchers_ms ? total_ms - watchers_ms : 0;
  diag("[close] cleanup watchers={}ms checkpoint={}ms total={}ms", watchers_ms,
             checkpoint_ms, total_ms);
  if (data_dir) {
    append_log(*data_dir, "perf",
               fmt::format("close_cleanup_ms={} watchers_ms={} checkpoint_ms={}", total_ms, watchers_ms,
                           checkpoint_ms));
  }
  if (shell) shell->exit(0);
}

bool on_run_event(const AppContext& ctx, std::optional<int> exit_code) {
  if (exit_code || CLOSING.load()) return false;
  begin_close(ctx);
  return true;
}

}  // namespace sorvik
