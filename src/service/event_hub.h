// One file-system-wide event group per volume, shared by every EVENTS stream of that volume:
// the first stream starts it, the last one to leave stops it, and each batch is handed to every
// stream's own queue. However many streams users open, the service spends one of the kernel's
// event groups per volume, and a stream that falls behind loses its own events (reported to it
// as lost), never holding the others.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/errors.h"
#include "platform/fs_watch/tree_watcher.h"

namespace sorvik::service {

class EventHub {
 public:
  using Start = std::function<Result<std::unique_ptr<fs_watch::EventSource>>(const std::string& root,
                                                                             fs_watch::TreeWatcher::Sink)>;
  // Batches a stream may have waiting before its oldest are dropped (and reported as lost).
  static constexpr std::size_t MAX_WAITING = 64;

  // One stream's place in a volume's fan-out; dropping it leaves the volume.
  class Subscription {
   public:
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    // Readable (for poll) while batches wait.
    int wake_fd() const { return wake_fd_; }
    // The waiting batches, oldest first; a batch with a lost-events error leads when some were
    // dropped.
    std::vector<fs_watch::WatchBatch> take();

   private:
    friend class EventHub;
    struct Volume;
    Subscription(EventHub& hub, std::shared_ptr<Volume> volume);
    void push(const fs_watch::WatchBatch& batch);  // under the volume's mutex

    EventHub& hub_;
    std::shared_ptr<Volume> volume_;
    int wake_fd_ = -1;
    std::vector<fs_watch::WatchBatch> waiting_;  // guarded by the volume's mutex
    bool dropped_ = false;                       // likewise
  };

  explicit EventHub(Start start) : start_(std::move(start)) {}
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Joins the volume's fan-out, starting its event group when no stream has it yet.
  Result<std::unique_ptr<Subscription>> subscribe(const std::string& root);
  // Volumes with a running event group.
  std::size_t volumes() const;

 private:
  struct Running {
    std::shared_ptr<Subscription::Volume> volume;
    std::unique_ptr<fs_watch::EventSource> source;
  };
  void leave(Subscription* sub);

  Start start_;
  mutable std::mutex mu_;                   // guards running_
  std::map<std::string, Running> running_;  // by root
};

}  // namespace sorvik::service
