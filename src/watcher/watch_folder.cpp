// Starting and stopping folder watchers.
#include "watcher/watch_folder.h"

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/log.h"
#include "excludes/skip_dirs.h"
#include "platform/bounded_io/bounded_io.h"
#include "platform/fs_watch/tree_watcher.h"
#include "platform/mounts/network_path.h"
#include "watcher/batch_channel.h"
#include "watcher/events.h"
#include "watcher/mount_follower.h"

namespace sorvik::watcher {

namespace {

// Applying threads of every watched folder still running; each counts itself out when it ends.
std::atomic<std::size_t> LIVE_APPLYING_THREADS{0};

struct LiveThread {
  LiveThread() { LIVE_APPLYING_THREADS.fetch_add(1); }
  ~LiveThread() { LIVE_APPLYING_THREADS.fetch_sub(1); }
  LiveThread(const LiveThread&) = delete;
  LiveThread& operator=(const LiveThread&) = delete;
};

fs_watch::Settings watcher_settings() {
  fs_watch::Settings settings;
  // Changes below folders of the built-in skip list are ignored by the applying thread; not
  // watching them at all keeps the watch count (a per-user limit) down.
  settings.skip_folder = [](std::string_view parent, std::string_view name) {
    return excludes::is_skip_folder(parent, name);
  };
  // A folder that appears is reconciled whole by the applying thread (which also catches what
  // was created in it before its watch landed); one event per file inside would make a folder
  // of a few thousand files moved in look like a flood.
  settings.report_found = false;
  return settings;
}

// The inotify watcher of the folder.
Result<std::unique_ptr<fs_watch::EventSource>> start_tree_watcher(const std::string& path,
                                                                  fs_watch::TreeWatcher::Sink sink,
                                                                  const fs_watch::Settings& settings) {
  auto created = fs_watch::TreeWatcher::create(std::move(sink), settings);
  if (!created) return fail(AppError::msg(fmt::format("watcher init: {}", created.error().text())));
  if (auto st = (*created)->watch(path); !st) {
    return fail(AppError::msg(fmt::format("watcher watch: {}", st.error().text())));
  }
  return std::unique_ptr<fs_watch::EventSource>(std::move(*created));
}

// The preferred source when it works, else the inotify watcher.
Result<std::unique_ptr<fs_watch::EventSource>> start_source(const fs_watch::TreeWatcher::Sink& sink,
                                                            std::int64_t folder_id, const std::string& path,
                                                            const StartSource& preferred) {
  const auto settings = watcher_settings();
  if (preferred) {
    auto started = preferred(path, sink, settings);
    if (started) return started;
    append_app_log("watch",
                   fmt::format("fall back to inotify folder_id={} reason={}", folder_id, started.error().text()));
  }
  return start_tree_watcher(path, sink, settings);
}

// The folder's source. The sink holds the channel's sending end: it lives as long as the
// source's thread. A drive root (the folder given a preferred source) follows its volume
// through an unmount and a mount.
Result<std::unique_ptr<fs_watch::EventSource>> start_watcher(const std::shared_ptr<BatchChannel>& channel,
                                                             std::int64_t folder_id, const std::string& path,
                                                             const StartSource& preferred,
                                                             MountFollower::Presence presence) {
  auto sender = std::make_shared<BatchSender>(channel);
  fs_watch::TreeWatcher::Sink sink = [sender](fs_watch::WatchBatch b) { sender->send(std::move(b)); };
  auto first = start_source(sink, folder_id, path, preferred);
  if (!first || !preferred) return first;
  auto again = [sink, folder_id, path, preferred] { return start_source(sink, folder_id, path, preferred); };
  return std::unique_ptr<fs_watch::EventSource>(
      std::make_unique<MountFollower>(path, std::move(*first), std::move(again), std::move(sink), std::move(presence)));
}

// What the drive's mount follower sees of its volume: the page is told when it goes (as when a
// folder's root goes), and the index operations hear of both.
MountFollower::Presence volume_presence(std::shared_ptr<ShellServices> shell, std::int64_t folder_id,
                                        const std::string& path, const IndexOps& ops) {
  return [shell = std::move(shell), folder_id, path, tell = ops.presence](bool present) {
    if (!present) emit_folder_missing(shell.get(), folder_id);
    if (tell) tell(folder_id, path, present);
  };
}

void run_applying_thread(LoopState state) {
  try {
    watcher_loop(std::move(state));
  } catch (...) {
  }
}

}  // namespace

WatcherEntry::WatcherEntry(std::string path, std::unique_ptr<fs_watch::EventSource> watcher)
    : path_(std::move(path)), watcher_(std::move(watcher)) {}

WatcherEntry::~WatcherEntry() = default;

Result<bool> watch_folder(WatcherMap& watchers, std::int64_t folder_id, const std::string& path,
                          std::shared_ptr<db::Db> db, std::shared_ptr<ShellServices> shell, IndexOps ops,
                          const StartSource& preferred) {
  if (bounded_io::polled_not_watched(path)) return false;
  const auto started = clock().steady_now();
  auto channel = std::make_shared<BatchChannel>();
  auto watcher = start_watcher(channel, folder_id, path, preferred, volume_presence(shell, folder_id, path, ops));
  append_app_log("watch", fmt::format("start folder_id={} ms={} {}", folder_id, elapsed_ms(started),
                                      watcher ? fmt::format("ok source={}", (*watcher)->kind())
                                              : "FAILED " + watcher.error().text()));
  if (!watcher) return fail(watcher.error());

  LoopState state{channel, std::move(shell), path, std::move(db), folder_id, std::move(ops)};
  try {
    auto live = std::make_shared<LiveThread>();
    std::thread([state = std::move(state), live]() mutable { run_applying_thread(std::move(state)); }).detach();
  } catch (const std::exception& e) {
    return fail(AppError::msg(fmt::format("watcher init: {}", e.what())));  // the watcher stops here
  }

  auto entry = std::make_shared<WatcherEntry>(path, std::move(*watcher));
  std::shared_ptr<WatcherEntry> replaced;
  {
    std::lock_guard lock(watchers.mu);
    auto& slot = watchers.entries[folder_id];
    replaced = std::move(slot);
    slot = std::move(entry);
  }
  replaced.reset();  // an earlier watcher of the folder stops outside the lock
  return true;
}

void unwatch_folder(WatcherMap& watchers, std::int64_t folder_id) { watchers.remove(folder_id); }

bool is_watched(WatcherMap& watchers, std::int64_t folder_id, const std::string& path) {
  std::lock_guard lock(watchers.mu);
  const auto it = watchers.entries.find(folder_id);
  return it != watchers.entries.end() && it->second && it->second->path() == path;
}

std::size_t live_applying_threads() { return LIVE_APPLYING_THREADS.load(); }

}  // namespace sorvik::watcher
