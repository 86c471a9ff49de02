// The per-volume event groups shared by the service's event streams.
#include "service/event_hub.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace sorvik::service {

// A volume's fan-out list, shared with the sink of its event source.
struct EventHub::Subscription::Volume {
  std::string root;
  std::mutex mu;  // guards subs and every subscription's queue
  std::vector<Subscription*> subs;
};

EventHub::Subscription::Subscription(EventHub& hub, std::shared_ptr<Volume> volume)
    : hub_(hub), volume_(std::move(volume)), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // A throw here skips the destructor, so leave is not called for a subscription that never joined
  // the list.
  if (wake_fd_ < 0) throw std::runtime_error("eventfd");
}

EventHub::Subscription::~Subscription() {
  // Off the list first: push writes to wake_fd_ under the volume's lock, so no batch meets a
  // closed descriptor afterwards.
  hub_.leave(this);
  ::close(wake_fd_);
}

// The caller holds the volume's mu, as the sink in subscribe does.
void EventHub::Subscription::push(const fs_watch::WatchBatch& batch) {
  // A full queue gives up its oldest batch, so it stays at MAX_WAITING.
  if (waiting_.size() >= MAX_WAITING) {
    waiting_.erase(waiting_.begin());
    dropped_ = true;
  }
  waiting_.push_back(batch);
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

std::vector<fs_watch::WatchBatch> EventHub::Subscription::take() {
  std::lock_guard lock(volume_->mu);
  // One read clears the counter: after three pushes it gives 3, and the next push makes the
  // descriptor readable again.
  std::uint64_t count = 0;
  (void)!::read(wake_fd_, &count, sizeof count);
  std::vector<fs_watch::WatchBatch> out;
  if (dropped_) {
    // Goes ahead of the waiting batches because the dropped ones were older.
    fs_watch::WatchBatch lost;
    lost.errors.push_back({fs_watch::WatchError::Kind::Overflow, "the stream fell behind its volume's events"});
    out.push_back(std::move(lost));
    dropped_ = false;
  }
  for (auto& b : waiting_) out.push_back(std::move(b));
  waiting_.clear();
  return out;
}

EventHub::~EventHub() {
  std::map<std::string, Running> left;
  {
    std::lock_guard lock(mu_);
    left.swap(running_);
  }
  // Sources stop outside the lock: their threads may be handing a batch over meanwhile.
}

Result<std::unique_ptr<EventHub::Subscription>> EventHub::subscribe(const std::string& root) {
  // Held through start_, so two callers asking for the same root at once end up sharing one
  // source.
  std::lock_guard lock(mu_);
  auto it = running_.find(root);
  if (it == running_.end()) {
    auto volume = std::make_shared<Subscription::Volume>();
    volume->root = root;
    // The sink shares ownership of the volume, so the list stays valid while the source can call
    // it.
    auto source = start_(root, [volume](fs_watch::WatchBatch batch) {
      std::lock_guard vlock(volume->mu);
      for (Subscription* sub : volume->subs) sub->push(batch);
    });
    if (!source) return fail(source.error());
    it = running_.emplace(root, Running{std::move(volume), std::move(*source)}).first;
  }
  std::unique_ptr<Subscription> sub;
  try {
    sub.reset(new Subscription(*this, it->second.volume));
  } catch (const std::exception& e) {
    return fail(AppError::msg(e.what()));
  }
  std::lock_guard vlock(it->second.volume->mu);
  it->second.volume->subs.push_back(sub.get());
  return sub;
}

std::size_t EventHub::volumes() const {
  std::lock_guard lock(mu_);
  return running_.size();
}

void EventHub::leave(Subscription* sub) {
  std::unique_ptr<fs_watch::EventSource> stopped;  // stopped after both locks are let go
  {
    std::lock_guard lock(mu_);
    auto& volume = *sub->volume_;
    // Taken after mu_, the same order as in subscribe; the reverse could deadlock.
    std::lock_guard vlock(volume.mu);
    std::erase(volume.subs, sub);
    if (!volume.subs.empty()) return;
    auto it = running_.find(volume.root);
    // Stops a source only when the map still holds this very Volume, not just one with the same
    // root.
    if (it == running_.end() || it->second.volume.get() != &volume) return;
    stopped = std::move(it->second.source);
    running_.erase(it);
  }
}

}  // namespace sorvik::service
