// The progress events of indexing and verification jobs: "indexing-progress" in all its forms
// (with the failure form), "verify-progress", and the ticker thread that reports a folder walk
// every 400 ms.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json_fwd.hpp>

#include "core/context.h"

namespace sorvik::indexer {

inline constexpr std::chrono::milliseconds TICK_INTERVAL{400};

enum class IndexPhase { Collecting, Indexing, Done };

// The payload of "indexing-progress"; the JSON members keep this order.
struct IndexProgress {
  std::int64_t folder_id = 0;
  IndexPhase phase = IndexPhase::Collecting;
  std::optional<std::uint64_t> total;
  std::uint64_t scanned = 0;
  std::uint64_t indexed = 0;
  std::uint64_t skipped = 0;
  std::uint64_t errors = 0;
  std::string current;
  bool done = false;
  // Why the job did not finish cleanly, in the UI language (a full disk, folders that could not
  // be read); sent as "error" only when not empty.
  std::string error;
};

// The four counts of a job, in this order, and what of the errors a new run would not mend.
struct IndexCounts {
  std::uint64_t scanned = 0;
  std::uint64_t indexed = 0;
  std::uint64_t skipped = 0;
  std::uint64_t errors = 0;
  // Of the errors: documents stored without text through their own failure (a damaged file, one
  // over its limits). Tried again when they change, not by running the job again.
  std::uint64_t failed_documents = 0;
  bool operator==(const IndexCounts&) const = default;
};

std::string_view phase_name(IndexPhase p);
nlohmann::ordered_json progress_json(const IndexProgress& p);

// Emits "indexing-progress"; a null shell or a failed emit is ignored.
void emit_indexing_progress(ShellServices* shell, const IndexProgress& p);
// The form that ends a failed job: phase "done", total null, errors 1, current = message,
// its members in alphabetical order of their keys.
void emit_index_failure(ShellServices* shell, std::int64_t folder_id, const std::string& message);

// "Cancelled" in the UI language.
std::string cancelled_text();

// The payload of "verify-progress".
struct VerifyProgress {
  std::int64_t folder_id = 0;
  std::uint64_t total = 0;
  std::uint64_t checked = 0;
  std::uint64_t removed = 0;
  bool done = false;
};
void emit_verify_progress(ShellServices* shell, const VerifyProgress& p);

// What the walk shares with its ticker: entries collected, folders entered, the folder
// entered last.
struct WalkProgress {
  std::atomic<std::uint64_t> entries{0};
  std::atomic<std::uint64_t> folders{0};
  std::mutex current_mu;
  std::string current;

  void set_current(std::string text) {
    std::lock_guard lock(current_mu);
    current = std::move(text);
  }
};

// A plain thread that runs `tick` once as soon as it starts and then every interval until
// stopped. stop() wakes it and waits for it; nothing is emitted after stop() returns.
class Ticker {
 public:
  Ticker(std::chrono::milliseconds interval, std::function<void()> tick);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  void stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = true;
  std::thread thread_;
};

// The walk ticker of one job: {"collecting", total null, scanned = entries, skipped =
// folders, current = the folder entered last}.
std::unique_ptr<Ticker> start_progress_ticker(std::shared_ptr<ShellServices> shell, std::int64_t folder_id,
                                              std::shared_ptr<WalkProgress> walk);

}  // namespace sorvik::indexer
