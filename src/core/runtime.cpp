// The asynchronous runtime on standalone Asio: worker threads running one io_context (tasks
// and timers) and a blocking pool that starts threads on demand and lets idle ones end.
#include "core/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>

namespace sorvik {

namespace {

void name_this_thread(const std::string& name) {
  // The kernel keeps at most 15 characters.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// A task must never end the process: whatever escapes it is reported and dropped.
void run_guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[runtime] task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[runtime] task failed: unknown exception\n");
  }
}

}  // namespace

struct Runtime::Impl {
  // Work started and not yet ended or dropped, for drain(). Declared first so that it outlives
  // the queues whose dropped work lowers it.
  std::mutex count_mu;  // guards outstanding
  std::condition_variable count_cv;
  std::size_t outstanding = 0;

  // Blocking pool.
  std::mutex pool_mu;  // guards the blocking pool's jobs and threads
  std::condition_variable pool_cv;
  std::deque<std::function<void()>> jobs;
  std::unordered_map<std::uint64_t, std::thread> pool_threads;
  std::vector<std::thread> finished;  // ended pool threads, joined later
  std::size_t idle = 0;
  std::uint64_t next_pool_id = 0;
  bool stopping = false;

  // Worker threads.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> workers;

  // Lowers the outstanding count when the last copy of the wrapped work is gone, whether the
  // work ran or was dropped.
  struct Ticket {
    Impl* impl;
    explicit Ticket(Impl* i) : impl(i) {
      std::lock_guard lock(impl->count_mu);
      ++impl->outstanding;
    }
    ~Ticket() {
      std::lock_guard lock(impl->count_mu);
      if (--impl->outstanding == 0) impl->count_cv.notify_all();
    }
  };

  std::function<void()> wrap(std::function<void()> fn) {
    auto ticket = std::make_shared<Ticket>(this);
    return [ticket, fn = std::move(fn)]() { run_guarded(fn); };
  }

  void worker_loop(unsigned index) {
    name_this_thread(fmt::format("sorvik-rt-{}", index));
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[runtime] worker error: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "[runtime] worker error\n");
      }
    }
  }

  void pool_loop(std::uint64_t id) {
    name_this_thread(fmt::format("sorvik-blk-{}", id));
    std::unique_lock lock(pool_mu);
    for (;;) {
      if (jobs.empty() && !stopping) {
        ++idle;
        bool woke = pool_cv.wait_for(lock, kBlockingIdle, [&] { return !jobs.empty() || stopping; });
        --idle;
        if (!woke) break;
      }
      if (stopping) break;
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // drop the ticket outside the lock
      lock.lock();
    }
    // Hand our own handle over so that someone joins this thread.
    auto it = pool_threads.find(id);
    if (it != pool_threads.end()) {
      finished.push_back(std::move(it->second));
      pool_threads.erase(it);
    }
  }

  bool on_own_thread();

  std::vector<std::thread> take_finished() {
    std::vector<std::thread> out;
    out.swap(finished);
    return out;
  }
};

Runtime::Runtime(unsigned workers) : impl_(std::make_unique<Impl>()) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  impl_->workers.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    impl_->workers.emplace_back([impl = impl_.get(), i] { impl->worker_loop(i); });
  }
}

bool Runtime::Impl::on_own_thread() {
  auto me = std::this_thread::get_id();
  for (const auto& t : workers) {
    if (t.get_id() == me) return true;
  }
  std::lock_guard lock(pool_mu);
  for (const auto& [id, t] : pool_threads) {
    if (t.get_id() == me) return true;
  }
  return false;
}

Runtime::~Runtime() {
  Impl& im = *impl_;
  im.guard.reset();
  im.io.stop();
  if (im.on_own_thread()) {
    // A task dropped the last reference: joining would wait for ourselves. Let the threads
    // run out on their own and leave their shared state behind.
    std::fprintf(stderr, "[runtime] runtime released from one of its own threads\n");
    {
      std::lock_guard lock(im.pool_mu);
      im.stopping = true;
      for (auto& [id, t] : im.pool_threads) t.detach();
      im.pool_threads.clear();
      for (auto& t : im.finished) t.detach();
      im.finished.clear();
    }
    im.pool_cv.notify_all();
    for (auto& t : im.workers) t.detach();
    (void)impl_.release();
    return;
  }
  for (auto& t : im.workers) t.join();

  std::deque<std::function<void()>> dropped;
  std::vector<std::thread> to_join;
  {
    std::lock_guard lock(im.pool_mu);
    im.stopping = true;
    dropped.swap(im.jobs);
  }
  im.pool_cv.notify_all();
  // Pool threads end after their current job; the map empties as they leave.
  for (;;) {
    {
      std::lock_guard lock(im.pool_mu);
      auto done = im.take_finished();
      for (auto& t : done) to_join.push_back(std::move(t));
      if (im.pool_threads.empty()) break;
    }
    for (auto& t : to_join) t.join();
    to_join.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& t : to_join) t.join();
  dropped.clear();
}

void Runtime::spawn(std::function<void()> task) {
  asio::post(impl_->io, impl_->wrap(std::move(task)));
}

void Runtime::spawn_blocking(std::function<void()> job) {
  Impl& im = *impl_;
  auto wrapped = im.wrap(std::move(job));
  std::vector<std::thread> to_join;
  {
    std::lock_guard lock(im.pool_mu);
    if (im.stopping) return;
    to_join = im.take_finished();
    im.jobs.push_back(std::move(wrapped));
    if (im.idle >= im.jobs.size()) {
      im.pool_cv.notify_one();
    } else {
      std::uint64_t id = im.next_pool_id++;
      im.pool_threads.emplace(id, std::thread([&im, id] { im.pool_loop(id); }));
    }
  }
  for (auto& t : to_join) t.join();
}

void Runtime::spawn_after(std::chrono::milliseconds delay, std::function<void()> task) {
  auto timer = std::make_shared<asio::steady_timer>(impl_->io, delay);
  timer->async_wait([timer, fn = impl_->wrap(std::move(task))](const std::error_code& ec) {
    if (!ec) fn();
  });
}

void Runtime::drain() {
  std::unique_lock lock(impl_->count_mu);
  impl_->count_cv.wait(lock, [&] { return impl_->outstanding == 0; });
}

}  // namespace sorvik
