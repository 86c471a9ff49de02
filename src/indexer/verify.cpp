// Folder verification.
#include "indexer/verify.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <nlohmann/json.hpp>

#include "core/language.h"
#include "db/db.h"
#include "db/documents.h"
#include "db/folders.h"
#include "indexer/folder_return.h"
#include "indexer/job_slot.h"
#include "indexer/progress.h"
#include "names/edit.h"
#include "paths/paths.h"
#include "platform/bounded_io/bounded_io.h"
#include "platform/bounded_io/listing.h"

namespace sorvik::indexer {

namespace {

// `path` is a stored (database-form) path: the file call gets the bytes it stands for.
bool is_missing(const std::string& path) {
  struct stat st{};
  // fs-gate: local check_paths asks here only paths StallableMounts::for_walk put off every share
  if (::lstat(paths::fs_form(path).c_str(), &st) == 0) return false;
  return is_not_found_errno(errno);
}

// The same through a bounded call, for a path on a mount that may stall: a share that does not
// answer tells nothing, so its paths are not missing.
bool is_missing_bounded(const std::string& path) {
  return is_not_found_errno(bounded_io::lstat_path(paths::fs_form(path)).err);
}

// Marks the missing paths in `gone`: those on a mount that may stall one after the other
// through the helper (so one helper serves them all) and while the job is not cancelled, the
// others in parallel.
void check_paths(const std::vector<std::string>& stored, const bounded_io::StallableMounts& mounts,
                 std::atomic<std::uint64_t>& checked, std::vector<char>& gone) {
  std::vector<std::size_t> bounded;
  if (!mounts.none()) {
    for (std::size_t i = 0; i < stored.size(); ++i) {
      if (mounts.holds(paths::fs_form(stored[i]))) bounded.push_back(i);
    }
  }
  std::vector<char> skip(stored.size(), 0);
  for (const std::size_t i : bounded) skip[i] = 1;
  tbb::parallel_for(std::size_t{0}, stored.size(), [&](std::size_t i) {
    if (skip[i]) return;
    checked.fetch_add(1);
    gone[i] = is_missing(stored[i]) ? 1 : 0;
  });
  for (const std::size_t i : bounded) {
    if (cancel_requested()) return;
    checked.fetch_add(1);
    gone[i] = is_missing_bounded(stored[i]) ? 1 : 0;
  }
}

AppError unreachable_error(const std::string& path) {
  const std::string_view pattern = ui_language() == 0 ? std::string_view("폴더에 접근할 수 없음 (기존 색인 유지): {}")
                                                      : std::string_view("Cannot access folder (existing index kept): {}");
  return AppError::msg(fmt::format(fmt::runtime(pattern), path));
}

}  // namespace

bool is_not_found_errno(int err) { return err == ENOENT || err == ENOTDIR; }

nlohmann::ordered_json verify_report_json(const VerifyReport& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["folder_id"] = r.folder_id;
  j["checked"] = r.checked;
  j["removed"] = r.removed;
  return j;
}

Result<VerifyReport> verify_job(db::Db& db, ShellServices* shell, std::int64_t folder_id) {
  auto listed = names::list_folder_paths(db, folder_id);
  if (!listed) return fail(listed.error());
  const std::vector<std::string>& paths = *listed;
  const std::uint64_t total = paths.size();

  std::atomic<std::uint64_t> checked{0};
  Ticker ticker(TICK_INTERVAL, [&] {
    emit_verify_progress(shell, VerifyProgress{folder_id, total, checked.load(), 0, false});
  });

  // Only a folder whose own path is reachable is checked; otherwise nothing can be told
  // about its files.
  std::optional<std::string> root;
  std::optional<AppError> refusal;
  if (auto rows = db::query_folders(db); !rows) {
    refusal = rows.error();
  } else {
    for (const auto& row : *rows) {
      if (row.id == folder_id) root = row.path;
    }
    if (!root) refusal = AppError::msg("folder not found");
    // A drive whose volume is not mounted leaves an empty folder: not a folder of its files.
    else if (const int status = bounded_io::folder_status(*root); status == bounded_io::NO_ANSWER)
      refusal = bounded_io::no_answer_error(*root);
    else if (status != 0 || folder_is_away(*root))
      refusal = unreachable_error(*root);
  }

  std::vector<std::string> missing;
  if (!refusal) {
    std::vector<char> gone(paths.size(), 0);
    check_paths(paths, bounded_io::StallableMounts::for_walk(sorvik::paths::fs_form(*root)), checked, gone);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (gone[i]) missing.push_back(paths[i]);
    }
  }
  ticker.stop();

  std::uint64_t removed = 0;
  if (!refusal && !cancel_requested() && !missing.empty()) {
    auto r = db::delete_document_by_path(db, missing);
    removed = r ? *r : 0;
  }
  emit_verify_progress(shell, VerifyProgress{folder_id, total, checked.load(), removed, true});
  if (refusal) return fail(*refusal);
  if (!cancel_requested()) (void)db::set_needs_reindex(db, folder_id, false);
  return VerifyReport{folder_id, total, removed};
}

Result<VerifyReport> verify_folder(const AppContext& ctx, const AppState& state, std::int64_t id) {
  if (!try_claim_job()) return fail(verify_busy_error());
  JobSlotGuard guard = JobSlotGuard::adopt();
  if (!state.db) return fail(AppError::db("database is not open"));
  Result<VerifyReport> result = [&]() -> Result<VerifyReport> {
    try {
      return verify_job(*state.db, ctx.shell.get(), id);
    } catch (const std::exception& e) {
      return fail(AppError::msg(fmt::format("verify join: {}", e.what())));
    } catch (...) {
      return fail(AppError::msg("verify join: panic"));
    }
  }();
  guard.release();
  return result;
}

}  // namespace sorvik::indexer
