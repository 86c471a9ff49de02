// Folder verification ("verify_folder"): every indexed path of a folder is checked against the
// disk in parallel, with "verify-progress" every 400 ms, and the entries whose files are gone
// are removed. It holds the job slot like an indexing job but never sets the job's folder.
#pragma once

#include <cstdint>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "core/app_state.h"
#include "core/context.h"
#include "core/errors.h"

namespace sorvik::db { class Db; }

namespace sorvik::indexer {

struct VerifyReport {
  std::int64_t folder_id = 0;
  std::uint64_t checked = 0;
  std::uint64_t removed = 0;
  bool operator==(const VerifyReport&) const = default;
};
nlohmann::ordered_json verify_report_json(const VerifyReport& r);

// The blocking half. Fails when the folder's paths cannot be listed, and when the folder's own
// path cannot be reached (nothing is removed then and the re-index mark is left alone).
Result<VerifyReport> verify_job(db::Db& db, ShellServices* shell, std::int64_t folder_id);

// "verify_folder": claims the slot, runs verify_job on the blocking pool, frees the slot and
// answers. Call it from a task, not from the event-loop thread.
Result<VerifyReport> verify_folder(const AppContext& ctx, const AppState& state, std::int64_t id);

// Whether a failed metadata read means the path is gone (not found, or a path component that
// is not a folder); other errors, network ones included, keep the path.
bool is_not_found_errno(int err);

}  // namespace sorvik::indexer
