// The job slot over the process-wide INDEX_JOB_* atomics.
#include "indexer/job_slot.h"

#include "core/process.h"

namespace sorvik::indexer {

// The exchange tests and sets the flag in one step, so of two simultaneous claims one wins. A
// refused claim leaves the cancel flag alone, since it belongs to the running job.
bool try_claim_job() {
  if (INDEX_JOB_RUNNING.exchange(true)) return false;
  INDEX_JOB_CANCEL.store(false);
  return true;
}

// With the flag freed first, a new job could record its folder and have it overwritten by -1.
void release_job() {
  INDEX_JOB_FOLDER.exchange(-1);
  INDEX_JOB_RUNNING.exchange(false);
}

void set_job_folder(std::int64_t folder_id) { INDEX_JOB_FOLDER.store(folder_id); }

bool cancel_requested() { return INDEX_JOB_CANCEL.load(); }

AppError index_busy_error() {
  return AppError::msg3("이미 다른 인덱싱이 진행 중입니다.", "Another indexing job is already running.",
                        "ほかのインデックス作成がすでに実行中です。").with_code(kErrJobBusy);
}

AppError verify_busy_error() {
  return AppError::msg3("이미 다른 인덱싱/검증이 진행 중입니다.",
                        "Another indexing or verification job is already running.",
                        "ほかのインデックス作成または確認がすでに実行中です。").with_code(kErrJobBusy);
}

}  // namespace sorvik::indexer
