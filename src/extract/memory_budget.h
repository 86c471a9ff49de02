// One memory budget for text extraction as a whole. Every document runs in a worker whose
// address space may grow by a grant taken from this budget (worker_pool.h sets it as the
// worker's limit), so the workers together never map more than the budget beyond what they
// hold idle, however many documents run and however far each would expand. A document starts
// with an ordinary grant; one that needs more runs again with the largest grant, one such document at a time.
// Previews ("urgent") may use a reserve that indexing leaves free, so they never wait for the
// documents of a job.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

namespace sorvik::extract {

// The budget for a machine with this much memory: a sixteenth of it, at least 256 MiB and at
// most 1 GiB (4 GiB: 256 MiB; 8 GiB: 512 MiB; 16 GiB and more: 1 GiB).
std::uint64_t extraction_budget_for(std::uint64_t machine_bytes);
// The machine's memory: MemTotal of a file in the form of /proc/meminfo (that one unless told);
// 0 when unknown.
std::uint64_t machine_memory_bytes(const std::filesystem::path& meminfo = "/proc/meminfo");

// The least grant a document starts with: the extractors themselves need this much.
inline constexpr std::uint64_t MIN_GRANT = 64ull << 20;

class MemoryBudget {
 public:
  // The ordinary grant shares the budget among `workers` documents and a reserve of one more
  // grant for urgent requests (MIN_GRANT at least).
  MemoryBudget(std::uint64_t total, unsigned workers);

  std::uint64_t total() const { return total_; }
  // What an ordinary document starts with, and the most one document can get: for a preview
  // everything; for indexing what leaves the reserve and two ordinary grants beside it (at least
  // half of what indexing may hold), so that a heavy document never stops the others.
  std::uint64_t ordinary_grant() const { return ordinary_; }
  std::uint64_t largest_grant(bool urgent) const { return urgent ? total_ : heavy_; }

  // Waits until `bytes` (cut to largest_grant) fit and takes them. Ordinary requests keep their
  // order: each waiting one holds its place for its share, and a later one may take only what
  // is left beside the shares of those before it, so a large one waiting is not passed for ever
  // by a stream of small ones, and the small ones still run beside it while it waits. Urgent
  // ones pass them all. An ordinary request larger than the ordinary grant (a document run again
  // with more) also waits while another such one runs: heavy documents go one at a time. None
  // when `until` passes or `stop` is set first.
  std::optional<std::uint64_t> take(std::uint64_t bytes, bool urgent,
                                    std::optional<std::chrono::steady_clock::time_point> until,
                                    const std::atomic<bool>* stop);
  void give_back(std::uint64_t bytes, bool urgent = false);

  std::uint64_t held() const;
  std::uint64_t peak() const;

 private:
  const std::uint64_t total_;
  const std::uint64_t ordinary_;
  const std::uint64_t reserve_;
  const std::uint64_t heavy_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  std::uint64_t held_ = 0;
  bool heavy_held_ = false;  // an ordinary request above the ordinary grant holds its share
  std::uint64_t peak_ = 0;
  std::uint64_t next_ticket_ = 0;
  std::map<std::uint64_t, std::uint64_t> waiting_;  // ticket -> share of the ordinary requests waiting
};

}  // namespace sorvik::extract
