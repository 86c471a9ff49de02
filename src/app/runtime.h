// The asynchronous runtime: a fixed set of worker threads for tasks, timers, and a blocking
// pool that grows on demand for work that waits on the disk, the network or child processes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace sorvik {

class Runtime {
 public:
  // workers 0 means the number of processors.
  explicit Runtime(unsigned workers = 0);
  ~Runtime();  // stops accepting work and joins every thread
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs a task on a worker thread. Tasks must not block for long: use spawn_blocking.
  void spawn(std::function<void()> task);
  // Runs a job on the blocking pool; a new thread is started when all are busy.
  void spawn_blocking(std::function<void()> job);
  // Runs a task on a worker thread after a delay (timers come from the runtime's clock).
  void spawn_after(std::chrono::milliseconds delay, std::function<void()> task);
  // Waits until every task and job started so far has ended (tests only).
  void drain();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sorvik
