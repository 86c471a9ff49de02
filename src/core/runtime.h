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
  ~Runtime();  // stops accepting work and joins every thread; work not yet started is dropped
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs a task on a worker thread. Tasks must not block for long: use spawn_blocking.
  void spawn(std::function<void()> task);
  // Runs a job on the blocking pool; a new thread is started when all are busy. Idle pool
  // threads are reused and end after a while without work.
  void spawn_blocking(std::function<void()> job);
  // Runs a task on a worker thread after a delay.
  void spawn_after(std::chrono::milliseconds delay, std::function<void()> task);
  // Waits until every task and job started so far (and those they start) has ended or been
  // dropped. Tests only; never call it from a task.
  void drain();

  // How long an idle blocking-pool thread waits for work before it ends.
  static constexpr std::chrono::seconds kBlockingIdle{10};

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sorvik
