// Following a drive root's volume through an unmount and a mount.
#include "watcher/mount_follower.h"

#include <fmt/format.h>

#include "core/log.h"

namespace sorvik::watcher {
namespace {

// The mount table wakes the thread; the time limit only guards against a missed wake.
constexpr std::chrono::milliseconds LOOK_AGAIN{2000};

}  // namespace

MountFollower::MountFollower(std::string root, std::unique_ptr<fs_watch::EventSource> first, Start start,
                             fs_watch::TreeWatcher::Sink sink, Presence presence)
    : root_(std::move(root)),
      start_(std::move(start)),
      sink_(std::move(sink)),
      presence_(std::move(presence)),
      armed_mount_(mounts::mount_root_id(root_)),
      source_(std::move(first)) {
  thread_ = std::thread([this] { run(); });
}

MountFollower::~MountFollower() {
  changes_.stop();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  source_.reset();
}

const char* MountFollower::kind() const {
  std::lock_guard lock(mu_);
  return source_ ? source_->kind() : "none";
}

std::size_t MountFollower::watched_count() const {
  std::lock_guard lock(mu_);
  return source_ ? source_->watched_count() : 0;
}

void MountFollower::run() {
  // A root that is no mount root at the start (a folder, not a volume) has nothing to follow.
  if (!armed_mount_) return;
  while (changes_.wait(LOOK_AGAIN)) follow();
}

void MountFollower::tell(bool present) {
  if (present == told_present_) return;
  told_present_ = present;
  if (!presence_) return;
  try {
    presence_(present);
  } catch (...) {
  }
}

bool MountFollower::running() const {
  std::lock_guard lock(mu_);
  return source_ != nullptr;
}

void MountFollower::follow() {
  const auto now = mounts::mount_root_id(root_);
  // The volume is mounted, but its source could not start at the last change: tried again.
  const bool retry = now && now == armed_mount_ && !running();
  if (now == armed_mount_ && !retry) return;
  if (!retry) {
    // The old volume went (or another took its place): its source follows nothing any more.
    std::unique_ptr<fs_watch::EventSource> old;
    {
      std::lock_guard lock(mu_);
      old.swap(source_);
    }
    armed_mount_ = now;
    tell(now.has_value());
  }
  if (!now) {
    append_app_log("watch", fmt::format("unmounted {}", root_));
    return;
  }
  auto started = start_();
  if (!started) {
    append_app_log("watch", fmt::format("mounted again {} FAILED {}", root_, started.error().text()));
    return;  // tried again at the next change of the mount table
  }
  {
    std::lock_guard lock(mu_);
    source_ = std::move(*started);
  }
  append_app_log("watch", fmt::format("mounted again {} source={}", root_, kind()));
  fs_watch::WatchBatch lost;
  lost.errors.push_back({fs_watch::WatchError::Kind::Overflow, "the volume was mounted again"});
  sink_(std::move(lost));
}

}  // namespace sorvik::watcher
