// The job runner and the blocking halves that start jobs.
#include "indexer/runner.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/language.h"
#include "core/log.h"
#include "core/memory.h"
#include "db/db.h"
#include "db/folders.h"
#include "db/maintenance.h"
#include "indexer/gone_during_job.h"
#include "indexer/index_folder.h"
#include "indexer/job_slot.h"
#include "indexer/names_collector.h"
#include "indexer/progress.h"
#include "indexer/watching.h"
#include "names/registry.h"
#include "paths/paths.h"
#include "platform/bounded_io/bounded_io.h"
#include "platform/bounded_io/listing.h"

namespace sorvik::indexer {

namespace {

constexpr std::chrono::seconds JOB_SLOT_POLL{2};

bool same_path(std::string_view a, std::string_view b) {
  return paths::is_absolute(a) == paths::is_absolute(b) && paths::components(a) == paths::components(b);
}

// The job's checks of its folder go through a bounded call where the folder's mount may stall.
bool is_folder_now(const std::string& path) { return bounded_io::folder_status(path) == 0; }

}  // namespace

void give_back_job_memory(db::Db& db) {
  if (auto st = db::truncate_wal(db); !st) diag("[index] log not truncated after the job: {}", st.error().text());
  db.release_memory();
  give_back_free_memory();
  std::fputs(fmt::format("[index] resident after job: {} MiB\n", resident_bytes() >> 20).c_str(), stderr);
}

JobEnv job_env(const AppContext& ctx, const AppState& state) {
  return JobEnv{state.db, state.watchers, ctx.shell, ctx.runtime};
}

bool is_folder_registered(db::Db& db, std::int64_t folder_id, const std::string& path) {
  auto rows = db::query_folders(db);
  if (!rows) return false;
  for (const auto& row : *rows) {
    if (row.id == folder_id && same_path(row.path, path)) return true;
  }
  return false;
}

void run_index_folder(const JobEnv& env, std::int64_t folder_id, const std::string& path, bool force) {
  std::optional<IndexCounts> counts;
  begin_noting_gone(folder_id);
  try {
    counts = index_folder(env.db, folder_id, path, env.shell, force);
  } catch (...) {
    std::fputs(fmt::format("index_folder panicked (folder_id={})\n", folder_id).c_str(), stderr);
    emit_index_failure(env.shell.get(), folder_id, "panic");
  }
  // Rows the job wrote from its walk for files that went meanwhile go again (gone_during_job.h),
  // before a folder inside a drive is handed over to its rows.
  if (const auto gone = remove_rows_gone_during_job(*env.db, folder_id)) {
    std::fputs(fmt::format("[index] folder_id={} removed={} (gone while the job ran)\n", folder_id, gone).c_str(),
               stderr);
  }
  // A job whose writes failed keeps the mark: the folder still needs a complete run. So does one
  // whose folder was deleted or renamed while it ran: its rows name paths that are gone. Documents
  // that failed by themselves do not: another run would fail them again.
  const bool ran_through =
      counts && !cancel_requested() && is_folder_registered(*env.db, folder_id, path) && is_folder_now(path);
  if (ran_through && counts->errors == counts->failed_documents) (void)db::set_needs_reindex(*env.db, folder_id, false);
  // Its rows written, a folder registered inside a drive is no longer answered for by the
  // drive's store.
  if (ran_through) names::hand_over_nested_folder(folder_id);
  // The walk list, the batches and the connections' page caches are gone or idle now: their
  // pages go back to the system before the slot is free, not when the process ends.
  give_back_job_memory(*env.db);
  release_job();
  if (!env.runtime) return;
  env.runtime->spawn_blocking([env, folder_id, path] {
    try {
      start_watching(env, folder_id, path);
    } catch (...) {
    }
  });
}

void start_watching(const JobEnv& env, std::int64_t folder_id, const std::string& path) {
  if (!is_folder_registered(*env.db, folder_id, path)) return;
  // Every local folder gets its watcher (kept when one already runs); a drive root with a name
  // store also gets its update thread. Network folders are kept current by the poller instead.
  (void)ensure_watching(env, folder_id, path);
  if (names::name_index_by_folder(folder_id)) start_names_collector(env.db, folder_id, path);
}

void add_folder_job(const JobEnv& env, std::int64_t folder_id, const std::string& path) {
  const int status = bounded_io::folder_status(path);
  if (status == 0) {
    run_index_folder(env, folder_id, path, /*force=*/false);
    return;
  }
  const std::string message =
      status == bounded_io::NO_ANSWER
          ? bounded_io::no_answer_error(path).text()
          : fmt::format(
                fmt::runtime(pick_text("경로가 폴더가 아님: {}", "Not a folder: {}", "フォルダーではありません: {}")),
                path);
  emit_index_failure(env.shell.get(), folder_id, message);
  release_job();
}

void start_add_folder_job(const JobEnv& env, std::int64_t folder_id, std::string path) {
  auto guard = std::make_shared<JobSlotGuard>(JobSlotGuard::adopt());
  if (!env.runtime) return;  // the guard frees the slot
  env.runtime->spawn_blocking([env, folder_id, path = std::move(path), guard] {
    guard->disarm();  // from here the job frees the slot itself
    try {
      add_folder_job(env, folder_id, path);
    } catch (...) {
      release_job();
    }
  });
}

void startup_index_job(const JobEnv& env, std::int64_t folder_id, const std::string& path) {
  while (!try_claim_job()) clock().sleep_for(JOB_SLOT_POLL);
  auto registered = db::folder_path_by_id(*env.db, folder_id);
  if (!registered || *registered != path) {
    release_job();
    return;
  }
  set_job_folder(folder_id);
  run_index_folder(env, folder_id, path, /*force=*/false);
}

}  // namespace sorvik::indexer
