// The asynchronous runtime: a fixed set of worker threads for tasks, timers, and a blocking
// pool that grows on demand for work that waits on the disk, the network or child processes.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>

#include "core/errors.h"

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

// Runs fn on the blocking pool and waits for its result: for a task that must wait on the
// disk, the network or a child process. An exception of fn, or the job being dropped because
// the runtime stops, becomes an error value.
template <class T>
Result<T> run_blocking(Runtime& rt, std::function<Result<T>()> fn) {
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto future = promise->get_future();
  rt.spawn_blocking([promise, fn = std::move(fn)]() mutable {
    try {
      promise->set_value(fn());
    } catch (const std::exception& e) {
      promise->set_value(fail(AppError::msg(e.what())));
    } catch (...) {
      promise->set_value(fail(AppError::msg("blocking job failed")));
    }
  });
  try {
    return future.get();
  } catch (const std::exception&) {
    return fail(AppError::msg("blocking job was dropped"));
  }
}

}  // namespace sorvik
