// "list_folders", "reindex_folder" and "remove_folder".
#include "indexer/folder_commands.h"

#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <cstdio>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/args.h"
#include "core/language.h"
#include "core/missing_folders.h"
#include "core/private_files.h"
#include "core/process.h"
#include "db/db.h"
#include "db/folders.h"
#include "files/file_io.h"
#include "indexer/folder_return.h"
#include "indexer/index_one.h"
#include "indexer/job_slot.h"
#include "indexer/progress.h"
#include "indexer/reconcile.h"
#include "indexer/runner.h"
#include "indexer/watching.h"
#include "names/registry.h"
#include "paths/paths.h"
#include "platform/bounded_io/bounded_io.h"
#include "platform/bounded_io/listing.h"
#include "platform/mounts/mounts.h"
#include "platform/mounts/network_path.h"
#include "remote/admin_stats.h"
#include "remote/client.h"
#include "text/text.h"

namespace sorvik::indexer {

namespace {

// The form a folder is registered under, or the refusal in the user's language. A share
// address ("//host/share") is kept as written; a local path must be absolute, free of NUL
// bytes, within the system's length limits and an existing folder. The folder a local volume
// is mounted on is registered in its drive form ("/mnt/data/", however it was spelled), every
// other folder in its normal form, so that "/a/", "//a" and "/b/../a" are one folder.
Result<std::string> folder_to_register(const std::string& path) {
  if (args::holds_nul(path)) return fail(args::nul_in_path_error());
  if (paths::parse_share_address(path)) return path;
  auto clean = paths::checked_absolute(path);
  if (!clean) return fail(AppError::msg3("절대 경로가 아닙니다", "The path is not absolute", "絶対パスではありません"));
  const auto parts = paths::components(*clean);
  const bool long_name = std::any_of(parts.begin(), parts.end(), [](std::string_view c) { return c.size() > NAME_MAX; });
  if (clean->size() >= PATH_MAX || long_name) {
    return fail(AppError::msg3("경로가 너무 깁니다", "The path is too long", "パスが長すぎます"));
  }
  // A share that stopped answering refuses the folder instead of holding the reply.
  const auto meta = bounded_io::stat_path(*clean);
  if (meta.err == bounded_io::NO_ANSWER) return fail(bounded_io::no_answer_error(*clean));
  if (meta.err != 0) {
    if (meta.err == ENOENT || meta.err == ENOTDIR) {
      return fail(AppError::msg3("폴더가 없습니다", "The folder does not exist", "フォルダーが存在しません"));
    }
    return fail(AppError::io_errno(meta.err));
  }
  if (!S_ISDIR(meta.st.st_mode)) return fail(AppError::msg3("폴더가 아닙니다", "The path is not a folder", "フォルダーではありません"));
  if (auto drive = mounts::drive_form(*clean)) return *drive;
  return *clean;
}

// Frees the job slots after an early failure of add_folder.
void release_job_slots() {
  INDEX_JOB_FOLDER.store(-1);
  INDEX_JOB_RUNNING.store(false);
}

// The folder's first indexing job, on the blocking pool and not awaited; the job frees the
// slots when it ends (or when it is dropped without running).
void start_first_job(const AppContext& ctx, std::shared_ptr<db::Db> db, std::shared_ptr<WatcherMap> watchers,
                          std::string path, std::int64_t id) {
  start_add_folder_job(JobEnv{std::move(db), std::move(watchers), ctx.shell, ctx.runtime}, id,
                                std::move(path));
}

// The reply says "watching" only for a watcher that runs, so it is started before the job
// (which then also has its changes followed while it runs); the job keeps it afterwards.
bool watch_before_job(const AppContext& ctx, const AppState& state, std::int64_t id, const std::string& path) {
  if (!state.watchers || bounded_io::folder_status(path) != 0) return false;
  return ensure_watching(job_env(ctx, state), id, path).value_or(false);
}

}  // namespace

Result<std::vector<FolderView>> local_folder_views(db::Db& db) {
  auto rows = db::query_folders(db);
  if (!rows) return fail(rows.error());
  std::vector<FolderView> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    const bool network = is_network_path(row.path);
    out.push_back(FolderView{row.id, std::move(row.path), row.added_at, network, row.needs_reindex, {}});
  }
  return out;
}

std::string folder_snapshot_text(const std::vector<FolderView>& folders) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& f : folders) arr.push_back(folder_view_json(f));
  return arr.dump(2);
}

bool write_folder_snapshot(const std::filesystem::path& data_dir, const std::vector<FolderView>& folders) {
  return private_files::write_private_file(data_dir / "folders-snapshot.json", folder_snapshot_text(folders))
      .has_value();
}

Result<std::optional<std::vector<FolderView>>> remote_folder_views(const AppState& state) {
  const auto client = remote::current_remote_client(state);
  if (!client) return std::optional<std::vector<FolderView>>{};
  auto folders = remote::fetch_remote_folders(*client);
  if (!folders) return fail(folders.error());
  std::vector<FolderView> views;
  views.reserve(folders->size());
  for (auto& f : *folders) views.push_back(FolderView{f.id, std::move(f.path), 0, true, false, {}});
  return std::optional<std::vector<FolderView>>(std::move(views));
}

namespace {

// Tells the user what is wrong with a local folder: gone from its place (hidden from searches,
// and waited for: it is taken up again when it is back; a folder's index is then caught up, so
// it is marked for that) or not followed by a watcher.
void mark_folder_states(const AppContext& ctx, const AppState& state, std::vector<FolderView>& views) {
  for (auto& v : views) {
    if (v.is_network) continue;
    if (folder_is_away(v.path)) {
      v.state = "missing";
      if (!registered_as_drive(v.path)) {
        if (!v.needs_reindex && state.db) (void)db::set_needs_reindex(*state.db, v.id, true);
        v.needs_reindex = true;
      }
      note_folder_away(job_env(ctx, state), v.id, v.path);
      continue;
    }
    if (unwatchable_reason(v.id)) {
      v.state = "unwatched";
      v.needs_reindex = true;
    }
  }
}

}  // namespace

Result<std::vector<FolderView>> list_folders(const AppContext& ctx, const AppState& state) {
  auto views = remote_folder_views(state);
  if (!views) {
    if (views.error().kind() == AppError::Kind::AuthExpired) return fail(views.error());
    std::fputs(fmt::format("[list_folders/remote] 실패, 로컬 폴백: {}\n", views.error().text()).c_str(), stderr);
  }
  if (!views || !*views) {
    if (!state.db) return fail(AppError::db("database is not open"));
    auto local = local_folder_views(*state.db);
    if (!local) return fail(local.error());
    mark_folder_states(ctx, state, *local);
    views = std::move(*local);
  }
  if (ctx.data_dir) (void)write_folder_snapshot(*ctx.data_dir, **views);
  return std::move(**views);
}

void reindex_job(const JobEnv& env, std::int64_t id, const std::string& path) {
  // A bounded check: a share that does not answer ends the job at once with that reason.
  const int status = bounded_io::folder_status(path);
  if (status == 0) {
    run_index_folder(env, id, path, /*force=*/true);
    return;
  }
  const std::string_view pattern = ui_language() == 0 ? std::string_view("폴더에 접근할 수 없음 (기존 색인 유지): {}")
                                                      : std::string_view("Cannot access folder (existing index kept): {}");
  emit_index_failure(env.shell.get(), id,
                     status == bounded_io::NO_ANSWER ? bounded_io::no_answer_error(path).text()
                                                     : fmt::format(fmt::runtime(pattern), path));
  release_job();
}

Result<IndexReport> reindex_folder(const AppContext& ctx, const AppState& state, std::int64_t id) {
  if (!try_claim_job()) return fail(index_busy_error());
  JobSlotGuard guard = JobSlotGuard::adopt();
  if (!state.db) return fail(AppError::db("database is not open"));
  auto rows = db::query_folders(*state.db);
  if (!rows) return fail(rows.error());
  const db::FolderRow* row = nullptr;
  for (const auto& r : *rows) {
    if (r.id == id) row = &r;
  }
  if (!row) return fail(AppError::msg("folder not found"));
  (void)db::set_last_cache_ts(*state.db, id, 0);
  (void)db::set_needs_reindex(*state.db, id, true);
  set_job_folder(id);
  const bool network = is_network_path(row->path);
  const bool watching = watch_before_job(ctx, state, id, row->path);

  const JobEnv env = job_env(ctx, state);
  auto shared_guard = std::make_shared<JobSlotGuard>(std::move(guard));
  if (env.runtime) {
    env.runtime->spawn_blocking([env, id, path = row->path, shared_guard] {
      shared_guard->disarm();
      reindex_job(env, id, path);
    });
  }
  IndexReport report;
  report.folder_id = id;
  report.is_network = network;
  report.watching = watching;
  return report;
}

void unwatch_folder(WatcherMap& watchers, std::int64_t folder_id) { watchers.remove(folder_id); }

namespace {

// The folder's rows, its documents and its folders row, in one transaction.
Status delete_folder_rows(db::Db& db, std::int64_t id) {
  auto w = db.writer();
  auto tx = db::Transaction::begin(*w);
  if (!tx) return fail(tx.error());
  static constexpr std::string_view kDeletes[] = {
      "DELETE FROM doc_fts WHERE rowid IN (SELECT id FROM documents WHERE folder_id = ?1)",
      "DELETE FROM documents WHERE folder_id = ?1",
      "DELETE FROM folders WHERE id = ?1",
  };
  for (auto sql : kDeletes) {
    auto stmt = w->cached(sql);
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, id);
    if (auto st = stmt->run(); !st) return fail(st.error());
  }
  return tx->commit();
}

// A folder that was carved out of a drive's store goes back to it: what the disk holds there now
// is written into the store (its entries were tombstoned when the folder was registered, or
// never scanned), so its files stay found. The folder must no longer be registered.
void give_back_to_store(db::Db& db, const names::NameIndexRef& holder, const std::string& path) {
  const std::string on_disk = paths::fs_form(path);
  (void)index_one_path(db, holder->folder_id, on_disk);
  (void)reconcile_subtree(db, holder->folder_id, on_disk, /*prune=*/false);
}

}  // namespace

Status remove_folder(const AppState& state, std::int64_t id) {
  if (id >= 0 && INDEX_JOB_FOLDER.load() == id) INDEX_JOB_CANCEL.exchange(true);
  if (state.watchers) unwatch_folder(*state.watchers, id);
  if (!state.db) return fail(AppError::db("database is not open"));
  db::Db& db = *state.db;

  const auto path = db::folder_path_by_id(db, id);
  // The drive whose store the folder was carved out of takes its files back below, so it needs
  // no re-index for them. A drive is never part of another drive's store (a scan does not cross
  // into another mount).
  names::NameIndexRef holder = path && !registered_as_drive(*path) ? names::name_index_for_path(*path) : nullptr;
  if (holder && holder->folder_id == id) holder = nullptr;
  if (path) {
    const auto rows = db::query_folders(db).value_or(std::vector<db::FolderRow>{});
    for (const auto& row : rows) {
      if (row.id == id || !paths::path_is_within_exactly(*path, row.path)) continue;
      if (holder && row.id == holder->folder_id) continue;
      (void)db::set_needs_reindex(db, row.id, true);
    }
  }
  names::remove_name_index(id);
  if (path) names::set_carve_out(*path, false);

  if (auto deleted = delete_folder_rows(db, id); !deleted) return deleted;
  set_folder_missing(id, false);
  if (holder && path) give_back_to_store(db, holder, *path);
  return {};
}

std::vector<FolderView> list_folders_cached(const AppContext& ctx) {
  if (!ctx.data_dir) return {};
  // fs-gate: own the folder snapshot in the data folder
  auto text = files::read_whole_file(*ctx.data_dir / "folders-snapshot.json");
  if (!text) return {};
  auto folders = parse_folder_snapshot(*text);
  if (!folders) return {};
  return std::move(*folders);
}

std::optional<std::int64_t> is_indexing() {
  std::int64_t id = INDEX_JOB_FOLDER.load();
  if (id == -1) return std::nullopt;
  return id;
}

void cancel_indexing() { INDEX_JOB_CANCEL.store(true); }

Result<IndexReport> add_folder(const AppContext& ctx, const std::shared_ptr<AppState>& state,
                               const std::string& path) {
  if (INDEX_JOB_RUNNING.exchange(true)) {
    return fail(index_busy_error());
  }
  INDEX_JOB_CANCEL.store(false);
  // The trimmed text only decides emptiness; the checks below decide the rest.
  if (text::trim_white_space(path).empty()) {
    release_job_slots();
    return fail(AppError::msg3("빈 경로", "Empty path", "パスが空です"));
  }
  if (!state->db) {
    release_job_slots();
    return fail(AppError::db("database is not open"));
  }
  auto checked = folder_to_register(path);
  if (!checked) {
    release_job_slots();
    return fail(checked.error());
  }
  const std::string& folder = *checked;
  auto id = db::insert_folder(*state->db, folder);
  if (!id) {
    release_job_slots();
    return fail(id.error());
  }
  (void)db::set_needs_reindex(*state->db, *id, true);  // the job clears it when it succeeds
  INDEX_JOB_FOLDER.store(*id);
  const bool network = is_network_path(folder);
  const bool watching = watch_before_job(ctx, *state, *id, folder);
  start_first_job(ctx, state->db, state->watchers, folder, *id);
  IndexReport report;
  report.folder_id = *id;
  report.is_network = network;
  report.watching = watching;
  return report;
}

}  // namespace sorvik::indexer
