// Counts kept for one state of the database: a count statement's result, keyed by its text and
// values, is kept until the next write, so that the count the page asks after a first page can
// be started by that page (in parallel with its ranking) and answered from it, and a count
// asked again costs nothing. A write is seen through the write generation: the writer's lock
// makes it odd while held and even again when released, so a count computed between two equal
// even readings is the count of that state; while a writer holds the lock nothing is kept.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/errors.h"

namespace sorvik::db {

class SharedCounts {
 public:
  using Compute = std::function<Result<std::int64_t>()>;

  explicit SharedCounts(const std::atomic<std::uint64_t>& generation) : generation_(generation) {}
  SharedCounts(const SharedCounts&) = delete;
  SharedCounts& operator=(const SharedCounts&) = delete;
  // Waits for the counts still running (they read through the database's connections).
  ~SharedCounts();

  // The count kept for the key in the current state (waiting for it when it is being
  // computed), else compute() run here and kept when no write came in between.
  Result<std::int64_t> get(const std::string& key, const Compute& compute);

  // Starts compute() on a thread of its own unless the key is kept or running for the current
  // state; nothing starts while a writer holds its lock or when no thread can be started.
  void prefetch(const std::string& key, Compute compute);

 private:
  struct Entry {
    std::uint64_t generation = 0;
    std::shared_future<std::optional<std::int64_t>> value;  // none: failed, or a write came in between
  };
  std::optional<std::shared_future<std::optional<std::int64_t>>> find(const std::string& key, std::uint64_t generation);
  // Drops the entries of other generations, and everything past a bound; mu_ held.
  void prune(std::uint64_t generation);

  static constexpr std::size_t kMaxEntries = 64;
  const std::atomic<std::uint64_t>& generation_;
  std::mutex mu_;                        // guards entries_ and running_
  std::map<std::string, Entry> entries_;
  std::vector<std::shared_future<std::optional<std::int64_t>>> running_;  // waited for at destruction
};

}  // namespace sorvik::db
