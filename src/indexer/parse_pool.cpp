// The parse pool's threads and its parallel loop.
#include "indexer/parse_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "walk/background.h"

namespace sorvik::indexer {

namespace {

class ParsePool {
 public:
  // Each thread blocks until generation_ leaves 0, which only run() brings about, so none reads
  // threads_.size() while the vector is still filling.
  explicit ParsePool(unsigned size) {
    threads_.reserve(size);
    for (unsigned i = 0; i < size; ++i) threads_.emplace_back([this, i] { worker(i); });
  }
  // Kept for the life of the process: never destroyed (see instance()).

  void run(std::size_t n, const std::function<void(std::size_t)>& fn) {
    if (n == 0) return;
    // Held until the run ends, so fn must not call parse_pool_for itself: the inner call would
    // wait for this lock while the outer one waits for that worker.
    std::lock_guard serial(run_mu_);
    std::unique_lock lock(mu_);
    fn_ = &fn;
    n_ = n;
    next_.store(0);
    error_ = nullptr;
    finished_ = 0;
    // A counter rather than a flag lets each worker join a run exactly once, by comparing it with
    // the last value it saw.
    ++generation_;
    work_cv_.notify_all();
    // Every thread must report, even one that got no index (3 items on 16 threads), so no worker
    // still uses fn or next_ when the following run resets them.
    done_cv_.wait(lock, [this] { return finished_ == threads_.size(); });
    fn_ = nullptr;
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  }

 private:
  void worker(unsigned index) {
    walk::set_thread_name(fmt::format("qx-parse-{}", index));
    walk::enter_background_mode();
    std::uint64_t seen = 0;
    for (;;) {
      const std::function<void(std::size_t)>* fn;
      std::size_t n;
      {
        std::unique_lock lock(mu_);
        work_cv_.wait(lock, [&] { return generation_ != seen; });
        seen = generation_;
        fn = fn_;
        n = n_;
      }
      std::exception_ptr err;
      for (std::size_t i; (i = next_.fetch_add(1)) < n;) {
        try {
          (*fn)(i);
        } catch (...) {
          // The loop goes on after a throw, so the remaining indexes still run; only this worker's
          // first exception is kept.
          if (!err) err = std::current_exception();
        }
      }
      std::lock_guard lock(mu_);
      if (err && !error_) error_ = err;
      if (++finished_ == threads_.size()) done_cv_.notify_all();
    }
  }

  std::mutex run_mu_;  // one run at a time
  std::mutex mu_;      // guards the run's state below
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::uint64_t generation_ = 0;
  const std::function<void(std::size_t)>* fn_ = nullptr;
  std::size_t n_ = 0;
  std::atomic<std::size_t> next_{0};
  std::size_t finished_ = 0;
  std::exception_ptr error_;
  std::vector<std::thread> threads_;
};

ParsePool& instance() {
  // Leaked on purpose: its threads wait for work until the process ends.
  static ParsePool* pool = [] {
    auto* p = new ParsePool(parse_pool_size(std::thread::hardware_concurrency()));
    return p;
  }();
  return *pool;
}

}  // namespace

unsigned parse_pool_size(unsigned processors) {
  if (processors == 0) return 8;
  // 1 processor gives 2 threads, 4 give 8, and 12 give 24, cut to 16.
  return std::clamp(processors * 2, 2u, 16u);
}

void parse_pool_for(std::size_t n, const std::function<void(std::size_t)>& fn) { instance().run(n, fn); }


}  // namespace sorvik::indexer
