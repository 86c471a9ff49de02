// The deadline keeper of the service's answers.
#include "service/deadlines.h"

#include <sys/socket.h>

#include <algorithm>

namespace sorvik::service {

Deadlines::Deadlines() : thread_([this] { run(); }) {}

Deadlines::~Deadlines() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Deadlines::arm(int fd, Clock::time_point when) {
  {
    std::lock_guard lock(mu_);
    due_[fd] = when;
  }
  cv_.notify_all();
}

void Deadlines::disarm(int fd) {
  std::lock_guard lock(mu_);
  due_.erase(fd);
}

void Deadlines::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (due_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const auto next =
        std::min_element(due_.begin(), due_.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    if (next->second > Clock::now()) {
      cv_.wait_until(lock, next->second);
      continue;
    }
    // Under the lock: its owner cannot close the descriptor before disarming it.
    ::shutdown(next->first, SHUT_RDWR);
    due_.erase(next);
  }
}

}  // namespace sorvik::service
