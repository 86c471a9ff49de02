// Deadlines for writing answers: a connection armed with a deadline is shut down when the
// deadline passes, so a write blocked on a client that does not read fails at once and the
// connection's thread goes on. The descriptor stays open (its owner closes it), so it is never
// confused with a later connection's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace sorvik::service {

class Deadlines {
 public:
  using Clock = std::chrono::steady_clock;
  Deadlines();
  ~Deadlines();
  Deadlines(const Deadlines&) = delete;
  Deadlines& operator=(const Deadlines&) = delete;

  // Shuts `fd` down at `when` unless it is disarmed first.
  void arm(int fd, Clock::time_point when);
  void disarm(int fd);

 private:
  void run();

  std::mutex mu_;  // guards due_ and stopping_
  std::condition_variable cv_;
  std::map<int, Clock::time_point> due_;  // by descriptor
  bool stopping_ = false;
  std::thread thread_;
};

// Arms a deadline for the lifetime of a scope.
class ArmedDeadline {
 public:
  ArmedDeadline(Deadlines& d, int fd, std::chrono::milliseconds within) : d_(d), fd_(fd) {
    d_.arm(fd_, Deadlines::Clock::now() + within);
  }
  ~ArmedDeadline() { d_.disarm(fd_); }
  ArmedDeadline(const ArmedDeadline&) = delete;
  ArmedDeadline& operator=(const ArmedDeadline&) = delete;

 private:
  Deadlines& d_;
  int fd_;
};

}  // namespace sorvik::service
