// The batch channel of one watched folder: an unbounded first-in-first-out queue from the
// watcher's thread (one sending end) to the folder's applying thread (one receiving end). The
// channel closes when its sending end is dropped; the receiver still gets what was queued.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/fs_watch/tree_watcher.h"

namespace sorvik::watcher {

class BatchChannel {
 public:
  void send(fs_watch::WatchBatch batch) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(batch));
    }
    cv_.notify_one();
  }

  // The next batch, waiting without limit; none once the channel is closed and empty.
  std::optional<fs_watch::WatchBatch> receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    auto batch = std::move(queue_.front());
    queue_.pop_front();
    return batch;
  }

  // The next batch if one comes within `wait`; none on a time-out, and none with `closed` set
  // once the channel is closed and empty.
  std::optional<fs_watch::WatchBatch> receive_for(std::chrono::milliseconds wait, bool& closed) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return !queue_.empty() || closed_; });
    closed = queue_.empty() && closed_;
    if (queue_.empty()) return std::nullopt;
    auto batch = std::move(queue_.front());
    queue_.pop_front();
    return batch;
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;  // guards queue_ and closed_
  std::condition_variable cv_;
  std::deque<fs_watch::WatchBatch> queue_;
  bool closed_ = false;
};

// The sending end: closes the channel when the last owner lets go of it.
class BatchSender {
 public:
  explicit BatchSender(std::shared_ptr<BatchChannel> channel) : channel_(std::move(channel)) {}
  ~BatchSender() { channel_->close(); }
  BatchSender(const BatchSender&) = delete;
  BatchSender& operator=(const BatchSender&) = delete;
  void send(fs_watch::WatchBatch batch) const { channel_->send(std::move(batch)); }

 private:
  std::shared_ptr<BatchChannel> channel_;
};

}  // namespace sorvik::watcher
