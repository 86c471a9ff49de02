// The event source of a drive root that follows its volume through an unmount and a mount: while
// the volume is away its events stop (the source is dropped, so nothing holds the old mount)
// and the drive is reported away; once a volume is mounted there again a new source is started,
// the drive is reported back and a lost-events error is handed to the applying thread, whose
// re-scan catches up with what changed meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/errors.h"
#include "platform/fs_watch/tree_watcher.h"
#include "platform/mounts/mount_changes.h"

namespace sorvik::watcher {

class MountFollower : public fs_watch::EventSource {
 public:
  // Starts a source on the root, handing its batches to the sink it was made with.
  using Start = std::function<Result<std::unique_ptr<fs_watch::EventSource>>()>;

  // Told when the volume goes (false) and when one is mounted there again (true).
  using Presence = std::function<void(bool present)>;

  // `first` is the running source; `start` makes the next one; `sink` receives the lost-events
  // error after a mount; `presence` (may be empty) hears of the volume going and coming.
  MountFollower(std::string root, std::unique_ptr<fs_watch::EventSource> first, Start start,
                fs_watch::TreeWatcher::Sink sink, Presence presence = {});
  ~MountFollower() override;
  MountFollower(const MountFollower&) = delete;
  MountFollower& operator=(const MountFollower&) = delete;

  // The running source's kind and count; "none" and 0 while the volume is away.
  const char* kind() const override;
  std::size_t watched_count() const override;

 private:
  void run();
  void follow();
  // Tells `presence_` when the volume's presence differs from what it was last told.
  void tell(bool present);
  bool running() const;

  const std::string root_;
  const Start start_;
  const fs_watch::TreeWatcher::Sink sink_;
  const Presence presence_;
  std::optional<std::uint64_t> armed_mount_;  // the mount the source runs on (the thread's own)
  bool told_present_ = true;                  // what presence_ heard last (the thread's own)
  mutable std::mutex mu_;                     // guards source_
  std::unique_ptr<fs_watch::EventSource> source_;
  mounts::MountTableChanges changes_;
  std::thread thread_;
};

}  // namespace sorvik::watcher
