// The job slot: one indexing or verification job at a time in the whole process, with a
// cancel request that the running job reads at its own checkpoints. The three values are the
// process-wide INDEX_JOB_* atomics of app/process.h.
#pragma once

#include <cstdint>
#include <utility>

#include "core/errors.h"

namespace sorvik::indexer {

// Claims the slot (one exchange of the running flag); on success also clears the cancel
// request. False when another job holds it.
bool try_claim_job();
// Frees the slot: the folder id first, then the running flag.
void release_job();
// Records the folder of the indexing job that holds the slot.
void set_job_folder(std::int64_t folder_id);
// Whether a stop of the running job was requested.
bool cancel_requested();

// Refusal of a second indexing job ("add_folder", "reindex_folder").
AppError index_busy_error();
// Refusal of a verification while any job runs.
AppError verify_busy_error();

// Holds a claimed slot and frees it when dropped, unless handed on: a job closure that is
// dropped without running still frees the slot.
class JobSlotGuard {
 public:
  JobSlotGuard() = default;
  static JobSlotGuard adopt() {
    JobSlotGuard g;
    g.held_ = true;
    return g;
  }
  JobSlotGuard(JobSlotGuard&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  JobSlotGuard& operator=(JobSlotGuard&& o) noexcept {
    if (this != &o) {
      release();
      held_ = std::exchange(o.held_, false);
    }
    return *this;
  }
  JobSlotGuard(const JobSlotGuard&) = delete;
  JobSlotGuard& operator=(const JobSlotGuard&) = delete;
  ~JobSlotGuard() { release(); }
  void release() {
    if (std::exchange(held_, false)) release_job();
  }
  // The slot is now someone else's to free.
  void disarm() { held_ = false; }

 private:
  bool held_ = false;
};

}  // namespace sorvik::indexer
