// A bounded blocking queue between threads, with a closed state on both sides: takers learn
// that no producer is left, producers learn that nobody takes any more.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace sorvik::volumes {

template <class T>
class BoundedQueue {
 public:
  BoundedQueue(std::size_t capacity, std::size_t producers) : capacity_(capacity), producers_(producers) {}

  // Blocks while full; false (the item dropped) when the consumers have gone.
  bool put(T item) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return items_.size() < capacity_ || consumers_gone_; });
    if (consumers_gone_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Blocks while empty; none when empty and every producer has finished.
  std::optional<T> take() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !items_.empty() || producers_ == 0; });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  // One producer gives up its end.
  void producer_done() {
    std::lock_guard lock(mutex_);
    if (producers_ > 0 && --producers_ == 0) not_empty_.notify_all();
  }

  // The consumers give up: waiting and later producers are turned away, queued items dropped.
  void close_consumers() {
    std::lock_guard lock(mutex_);
    consumers_gone_ = true;
    items_.clear();
    not_full_.notify_all();
  }

 private:
  std::mutex mutex_;  // guards items_, producers_, consumers_gone_
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
  const std::size_t capacity_;
  std::size_t producers_;
  bool consumers_gone_ = false;
};

}  // namespace sorvik::volumes
