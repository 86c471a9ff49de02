// Bringing trashed items back: the order, the place checks, the info file and the move.
//
// The item lies in a trash folder of ours, but its place may lie on a share now (one mounted
// where a folder was, or reached through a link): every call goes through the gate, and a share
// that does not answer fails that item with "The network folder does not answer".
#include "fileops/restore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "core/language.h"
#include "db/db.h"
#include "db/folders.h"
#include "fileops/cut_moves.h"
#include "fileops/open_guard.h"
#include "fileops/trash.h"
#include "files/move_file.h"
#include "indexer/index_one.h"
#include "indexer/journal_changes.h"
#include "indexer/reconcile.h"
#include "paths/paths.h"
#include "platform/bounded_io/bounded_io.h"
#include "platform/bounded_io/open_file.h"
#include "platform/trash/trash.h"

namespace sorvik::fileops {

namespace {

constexpr std::size_t kMaxInfoBytes = 64 * 1024;
// How much older than the record a listed deletion of the same path may be.
constexpr std::int64_t kLookbackSeconds = 5;

std::string no_record() {
  return std::string(pick_text("되살릴 기록이 없습니다 (앱을 다시 켰거나 이미 되살림)",
                               "No restore record (app restarted or already restored)",
                               "元に戻す記録がありません (アプリを再起動したか、すでに戻しました)"));
}
std::string not_registered() {
  return std::string(pick_text("등록된 폴더 밖이라 되살리지 않습니다", "Not under an indexed folder",
                               "インデックス対象のフォルダーの中にありません"));
}
std::string outside() {
  return std::string(pick_text("등록된 폴더 밖을 가리키는 경로라 되살리지 않습니다",
                               "That path leads outside the indexed folder",
                               "そのパスはインデックス対象のフォルダーの外を指しています"));
}
std::string not_found() {
  return std::string(pick_text("휴지통에서 찾지 못했습니다 (비웠거나 이미 꺼냈습니다)",
                               "Not found in the trash (emptied or already restored)",
                               "ごみ箱に見つかりません (空にしたか、すでに戻しました)"));
}
std::string redirected() {
  return std::string(
      pick_text("휴지통에 있지만 휴지통의 기록이 이제 다른 자리를 가리켜 되살리지 않습니다",
                "It is in the trash, but the trash's record of it no longer names this place, so it was not restored",
                "ごみ箱にはありますが、ごみ箱の記録が別の場所を指しているため、元に戻しませんでした"));
}
std::string exists() {
  return std::string(pick_text("원래 자리에 같은 이름이 이미 있습니다", "Something already exists at the original location",
                               "元の場所にすでに同じものがあります"));
}

std::vector<std::string_view> names_of(std::string_view p) {
  std::vector<std::string_view> out;
  for (auto c : paths::components(p)) out.push_back(c);
  return out;
}

// Components of the recorded path, the root counting as one.
std::size_t depth_of(const std::string& path) { return names_of(path).size() + (path.starts_with('/') ? 1 : 0); }

bool plain_absolute(const std::string& path) {
  if (!path.starts_with('/')) return false;
  const auto names = names_of(path);
  return std::none_of(names.begin(), names.end(), [](std::string_view n) { return n == "." || n == ".."; });
}

// The resolved form of the nearest folder above the path that resolves; its errno when none
// does, NO_ANSWER as soon as one lands on a share that does not answer.
bounded_io::Reply nearest_real_ancestor(const std::string& path) {
  for (auto parent = paths::parent_of(path); parent; parent = paths::parent_of(*parent)) {
    bounded_io::Reply r = bounded_io::real_path(*parent);
    if (r.err == 0 || r.err == bounded_io::NO_ANSWER) return r;
  }
  bounded_io::Reply none;
  none.err = ENOENT;
  return none;
}

// The start of a small file, never a special file's endless stream.
std::optional<std::string> read_small(const std::string& p) {
  bounded_io::OpenFile file;
  if (file.open_read(p) != 0) return std::nullopt;
  std::string text(kMaxInfoBytes, '\0');
  const ssize_t n = file.read(text.data(), text.size());
  if (n < 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// A folder and the folders above it that are missing, made as mkdir makes them: 0, or the errno.
int make_folders(const std::string& folder) {
  const bounded_io::Reply there = bounded_io::stat_path(folder);
  if (there.err == 0) return S_ISDIR(there.st.st_mode) ? 0 : ENOTDIR;
  if (there.err != ENOENT) return there.err;
  if (const auto parent = paths::parent_of(folder); parent && *parent != folder) {
    if (const int err = make_folders(*parent); err != 0) return err;
  }
  const int err = bounded_io::make_folder(folder, 0777);
  return err == EEXIST ? 0 : err;
}

// Why a call failed: that the share does not answer, else the system's words.
std::string failure(int err, std::string_view path) {
  return err == bounded_io::NO_ANSWER ? bounded_io::no_answer_error(path).text() : os_error_text(err);
}

// Moves the item back, without replacing anything: where both places are local, with the info
// file as the move's companion (a cut move settled with the item back in the trash takes it
// away); elsewhere through the gate.
int move_back(const std::string& item, const std::string& target, const std::string& info_path) {
  if (bounded_io::goes_through_helper(item) || bounded_io::goes_through_helper(target)) {
    return bounded_io::rename_path(item, target, /*replace=*/false);
  }
  // fs-gate: local goes_through_helper said no for both places just above
  return files::move_without_replacing(item, target, {info_path, /*with_to=*/false});
}

enum class OwnInfo { Usable, Unusable, Redirected };

// The record's own info file: usable when it still describes the recorded path; redirected
// when the item is still in the trash but its info file now names another place.
OwnInfo own_info(const RestoreRecord& rec) {
  if (rec.info_path.empty()) return OwnInfo::Unusable;
  auto where = trash::trash_dir_of_info(rec.info_path);
  auto text = where ? read_small(rec.info_path) : std::nullopt;
  if (!text) return OwnInfo::Unusable;
  auto info = trash::parse_trashinfo(*text, *where);
  if (!info) return OwnInfo::Unusable;
  if (info->original_path == paths::fs_form(rec.path)) return OwnInfo::Usable;
  const auto item = trash::item_of_info(rec.info_path);
  return item && bounded_io::lstat_path(item->native()).err == 0 ? OwnInfo::Redirected : OwnInfo::Unusable;
}

// Trash listings of one call, by trash folder; entries used for a restore are taken out.
class Listings {
 public:
  // The newest listed deletion of the path not older than the record allows (listings hold
  // the file system's bytes).
  std::optional<std::pair<std::string, std::size_t>> find(const RestoreRecord& rec) {
    std::optional<std::pair<std::string, std::size_t>> best;
    std::int64_t best_time = 0;
    const std::string bytes = paths::fs_form(rec.path);
    for (const auto& dir : trash::trash_dirs_near(bytes)) {
      auto& list = listing(dir);
      for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& e = list[i];
        if (e.original_path != bytes || e.deleted_at + kLookbackSeconds < rec.trashed_at) continue;
        if (best && e.deleted_at < best_time) continue;
        best = std::pair(dir.dir.string(), i);
        best_time = e.deleted_at;
      }
    }
    return best;
  }
  const std::string& info_path(const std::pair<std::string, std::size_t>& at) {
    cached_path_ = by_dir_[at.first][at.second].info_path.string();
    return cached_path_;
  }
  void take(const std::pair<std::string, std::size_t>& at) {
    auto& list = by_dir_[at.first];
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(at.second));
  }

 private:
  std::vector<trash::TrashEntry>& listing(const trash::TrashDir& dir) {
    auto it = by_dir_.find(dir.dir.string());
    if (it != by_dir_.end()) return it->second;
    return by_dir_.emplace(dir.dir.string(), trash::list_trash_entries(dir)).first->second;
  }
  std::map<std::string, std::vector<trash::TrashEntry>> by_dir_;
  std::string cached_path_;
};

// The registered folder that holds the path most closely (indexer::deepest_registered_folder).
const db::FolderRow* holding_folder(const std::vector<db::FolderRow>& folders, const std::string& path) {
  const auto id = indexer::deepest_registered_folder(folders, path);
  if (!id) return nullptr;
  return &*std::find_if(folders.begin(), folders.end(), [&](const db::FolderRow& f) { return f.id == *id; });
}

}  // namespace

nlohmann::ordered_json restore_result_json(const RestoreResult& r) {
  nlohmann::ordered_json out;
  out["restored"] = r.restored;
  out["failed"] = nlohmann::ordered_json::array();
  for (const auto& [first, reason] : r.failed) out["failed"].push_back({first, reason});
  return out;
}

Result<RestoreResult> restore_from_trash(const AppState& state, const std::vector<std::uint64_t>& ids) {
  if (ids.size() > kMaxRestoreIds) {
    return fail(AppError::msg(fmt::format(fmt::runtime(pick_text("한 번에 {}개까지만 되살릴 수 있습니다",
                                                                 "You can restore at most {} items at once",
                                                                 "一度に元に戻せるのは {} 件までです")),
                                          kMaxRestoreIds)));
  }
  if (!state.db) return fail(AppError::db("database is not open"));
  return restore_from_recycle(*state.db, ids);
}

Result<RestoreResult> restore_from_recycle(db::Db& db, const std::vector<std::uint64_t>& ids) {
  std::vector<std::pair<std::size_t, std::uint64_t>> order;
  for (auto id : ids) {
    auto rec = restore_records().get(id);
    order.emplace_back(rec ? depth_of(rec->path) : 0, id);
  }
  if (order.size() > 1) {
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  auto folders = db::query_folders(db);
  if (!folders) return fail(folders.error());

  RestoreResult out;
  Listings listings;
  for (const auto& [depth, id] : order) {
    auto rec = restore_records().get(id);
    if (!rec) {
      out.failed.emplace_back(std::to_string(id), no_record());
      continue;
    }
    const db::FolderRow* folder = plain_absolute(rec->path) ? holding_folder(*folders, rec->path) : nullptr;
    if (folder == nullptr) {
      out.failed.emplace_back(rec->path, not_registered());
      continue;
    }
    // The record and the folders hold the index's text; the file calls get the bytes.
    const std::string target = paths::fs_form(rec->path);
    const auto real_folder = bounded_io::real_path(paths::fs_form(folder->path));
    const auto real_place = nearest_real_ancestor(target);
    if (real_folder.err == bounded_io::NO_ANSWER || real_place.err == bounded_io::NO_ANSWER) {
      out.failed.emplace_back(rec->path, bounded_io::no_answer_error(rec->path).text());
      continue;
    }
    if (real_folder.err != 0 || real_place.err != 0 || !path_starts_with(real_place.real_path, real_folder.real_path)) {
      out.failed.emplace_back(rec->path, outside());
      continue;
    }
    std::optional<std::pair<std::string, std::size_t>> listed;
    std::string info;
    const OwnInfo own = own_info(*rec);
    if (own == OwnInfo::Usable) {
      info = rec->info_path;
    } else if ((listed = listings.find(*rec))) {
      info = listings.info_path(*listed);
    } else {
      out.failed.emplace_back(rec->path, own == OwnInfo::Redirected ? redirected() : not_found());
      continue;
    }
    if (auto why = restore_one(info, target)) {
      out.failed.emplace_back(rec->path, std::move(*why));
      continue;
    }
    if (listed) listings.take(*listed);
    if (auto indexed = indexer::index_one_path(db, folder->id, target); !indexed) {
      fmt::print(stderr, "[restore] 색인 실패: {}\n", indexed.error().text());
    }
    if (const auto back = bounded_io::lstat_path(target); back.err == 0 && S_ISDIR(back.st.st_mode)) {
      indexer::reconcile_subtree(db, folder->id, target, false);
    }
    out.restored.push_back(id);
    restore_records().remove(id);
  }
  return out;
}

std::optional<std::string> restore_one(const std::string& info_path, const std::string& target) {
  const auto item = trash::item_of_info(info_path);
  // A cut try of this very restore is settled first; one that got done is this restore done.
  if (item && settle_cut_moves_at(item->string(), target).finished) return std::nullopt;
  if (!item) return not_found();
  const bounded_io::Reply in_trash = bounded_io::lstat_path(item->native());
  if (in_trash.err == bounded_io::NO_ANSWER) return bounded_io::no_answer_error(item->native()).text();
  if (in_trash.err != 0) return not_found();
  const bounded_io::Reply taken = bounded_io::lstat_path(target);
  if (taken.err == 0) return exists();
  if (taken.err == bounded_io::NO_ANSWER) return bounded_io::no_answer_error(target).text();
  if (const auto parent = paths::parent_of(target)) {
    if (const int err = make_folders(*parent); err != 0) return failure(err, *parent);
  }
  if (const int err = move_back(item->native(), target, info_path); err != 0) {
    return err == EEXIST ? exists() : failure(err, target);
  }
  (void)bounded_io::unlink_path(info_path);
  return std::nullopt;
}

}  // namespace sorvik::fileops
