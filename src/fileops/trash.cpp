// Moving results to the trash: the checks, the job, the restore records.
#include "fileops/trash.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/language.h"
#include "db/db.h"
#include "db/documents.h"
#include "db/folders.h"
#include "fileops/cut_moves.h"
#include "fileops/open_guard.h"
#include "files/file_io.h"
#include "paths/paths.h"
#include "platform/bounded_io/bounded_io.h"
#include "platform/mounts/network_path.h"
#include "platform/trash/trash.h"
#include "text/text.h"

namespace sorvik::fileops {

namespace {

std::string fill(std::string_view pattern, std::string_view value) {
  return fmt::format(fmt::runtime(pattern), value);
}

AppError too_many() {
  return AppError::msg(fmt::format(fmt::runtime(pick_text("한 번에 {}개까지만 휴지통으로 보낼 수 있습니다",
                                                          "You can move at most {} items to the trash at once",
                                                          "一度にごみ箱に移動できるのは {} 件までです")),
                                   kMaxTrashPaths));
}

AppError network_folder(std::string_view path) {
  return AppError::msg(fill(pick_text("네트워크 폴더의 파일은 휴지통이 없어 되살릴 수 없게 지워지므로 여기서는 지우지 않습니다: {}",
                                      "Network folders have no trash, so deleting would be permanent — Sorvik won't do it: {}",
                                      "ネットワークフォルダーにはごみ箱がなく、削除すると元に戻せないため、Sorvik は削除しません: {}"),
                            paths::display_form(path)));
}

AppError holds_registered(std::string_view folder) {
  return AppError::msg(fill(tr("이 폴더 안에 Sorvik 에 등록된 폴더가 있어 여기서 삭제할 수 없습니다 — 먼저 목록에서 빼세요: {}",
                               "A folder registered in Sorvik is inside this one, so it can't be deleted here — remove it from the list first: {}"),
                            paths::display_form(folder)));
}

std::string gone_reason() { return std::string(tr("파일이 이미 없습니다", "The file no longer exists")); }

Status check_path(const AppState& state, const std::string& path) {
  if (!is_indexed_path(state.db.get(), path)) return fail(not_changeable_error(path));
  // Where the item really lies decides, links followed: a share of any name, also one reached
  // through a link, has no trash here, and its calls could wait without end.
  const std::string fs = paths::fs_form(path);
  if (path.starts_with("//") || is_network_path(fs) || bounded_io::goes_through_helper(fs)) {
    return fail(network_folder(path));
  }
  if (!files::is_real_directory(fs) || !state.db) return {};  // fs-gate: local judged just above
  auto inside = registered_folder_inside(*state.db, path);
  if (!inside) return fail(inside.error());
  if (*inside) return fail(holds_registered(**inside));
  return {};
}

}  // namespace

std::uint64_t RestoreRecords::add(RestoreRecord record) {
  const std::uint64_t id = next_id_.fetch_add(1);
  std::lock_guard lock(mu_);
  records_.emplace(id, std::move(record));
  while (records_.size() > kLimit) records_.erase(records_.begin());
  return id;
}

std::optional<RestoreRecord> RestoreRecords::get(std::uint64_t id) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

void RestoreRecords::remove(std::uint64_t id) {
  std::lock_guard lock(mu_);
  records_.erase(id);
}

std::size_t RestoreRecords::size() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

RestoreRecords& restore_records() {
  static RestoreRecords records;
  return records;
}

nlohmann::ordered_json trash_result_json(const TrashResult& r) {
  nlohmann::ordered_json out;
  out["moved"] = r.moved;
  out["failed"] = nlohmann::ordered_json::array();
  for (const auto& [path, reason] : r.failed) out["failed"].push_back({path, reason});
  out["restore"] = r.restore;
  return out;
}

AppError not_changeable_error(std::string_view path) {
  return AppError::msg(fill(tr("색인에 없는 경로라 바꿀 수 없습니다: {}", "Can't change a path that isn't in the index: {}"),
                            paths::display_form(path)));
}

Result<std::optional<std::string>> registered_folder_inside(db::Db& db, std::string_view dir) {
  std::string_view d = dir;
  while (!d.empty() && d.back() == '/') d.remove_suffix(1);
  auto folders = db::query_folders(db);
  if (!folders) return fail(folders.error());
  for (const auto& f : *folders) {
    if (f.path.size() > d.size() && f.path[d.size()] == '/' && text::ascii_istarts_with(f.path, d)) {
      return std::optional<std::string>(f.path);
    }
  }
  return std::optional<std::string>{};
}

Result<TrashResult> trash_paths(const AppState& state, const std::vector<std::string>& paths) {
  if (paths.empty()) return TrashResult{};
  if (paths.size() > kMaxTrashPaths) return fail(too_many());
  for (const auto& p : paths) {
    if (auto ok = check_path(state, p); !ok) return fail(ok.error());
  }
  if (!state.db) return fail(AppError::db("database is not open"));
  return trash_job(*state.db, paths);
}

TrashResult trash_job(db::Db& db, const std::vector<std::string>& paths) {
  const std::int64_t trashed_at = now_unix();
  TrashResult out;
  std::vector<std::string> infos;
  for (const auto& p : paths) {
    // p is the index's text; the file calls and the ".trashinfo" get the bytes it stands for.
    const std::string bytes = paths::fs_form(p);
    // What a cut move of this item left (a second name in the trash, say) is settled first.
    (void)settle_cut_moves_at(bytes, bytes);
    // Asked through the gate: the checks made before the job do not hold for ever.
    const bounded_io::Reply there = bounded_io::lstat_path(bytes);
    if (there.err != 0) {
      out.failed.emplace_back(p,
                              there.err == bounded_io::NO_ANSWER ? bounded_io::no_answer_error(p).text() : gone_reason());
      continue;
    }
    auto moved = trash::move_to_trash(bytes, trashed_at);
    if (!moved) {
      // Only an item that is now in the trash counts as moved; one that vanished meanwhile is
      // reported as gone, never as trashed.
      const bool gone = bounded_io::lstat_path(bytes).err == ENOENT;
      out.failed.emplace_back(p, gone ? gone_reason() : moved.error().text());
      continue;
    }
    out.moved.push_back(p);
    infos.push_back(moved->info_path.string());
  }
  for (std::size_t i = 0; i < out.moved.size(); ++i) {
    out.restore.push_back(restore_records().add({out.moved[i], infos[i], trashed_at}));
  }
  if (!out.moved.empty()) {
    (void)db::delete_document_by_path(db, out.moved);
    for (const auto& p : out.moved) (void)db::delete_path_prefix(db, p);
  }
  return out;
}

}  // namespace sorvik::fileops
