// Bringing trashed items back: the order, the place checks, the info file and the move.
#include "fileops/restore.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "core/language.h"
#include "db/db.h"
#include "db/folders.h"
#include "fileops/cut_moves.h"
#include "fileops/open_guard.h"
#include "fileops/trash.h"
#include "files/file_io.h"
#include "files/move_file.h"
#include "indexer/index_one.h"
#include "indexer/journal_changes.h"
#include "indexer/reconcile.h"
#include "paths/paths.h"
#include "platform/trash/trash.h"

namespace sorvik::fileops {

namespace fs = std::filesystem;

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

std::optional<std::string> real_path(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return std::nullopt;
  std::string out(r);
  ::free(r);
  return out;
}

// The resolved form of the nearest folder above the path that resolves.
std::optional<std::string> nearest_real_ancestor(const std::string& path) {
  auto parent = paths::parent_of(path);
  while (parent) {
    if (auto r = real_path(*parent)) return r;
    parent = paths::parent_of(*parent);
  }
  return std::nullopt;
}

std::optional<std::string> read_small(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxInfoBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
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
  struct stat st {};
  return item && ::lstat(item->c_str(), &st) == 0 ? OwnInfo::Redirected : OwnInfo::Unusable;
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
    const auto real_folder = real_path(paths::fs_form(folder->path));
    const auto real_place = nearest_real_ancestor(target);
    if (!real_folder || !real_place || !path_starts_with(*real_place, *real_folder)) {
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
    if (files::is_real_directory(target)) indexer::reconcile_subtree(db, folder->id, target, false);
    out.restored.push_back(id);
    restore_records().remove(id);
  }
  return out;
}

std::optional<std::string> restore_one(const std::string& info_path, const std::string& target) {
  const auto item = trash::item_of_info(info_path);
  // A cut try of this very restore is settled first; one that got done is this restore done.
  if (item && settle_cut_moves_at(item->string(), target).finished) return std::nullopt;
  struct stat st {};
  if (!item || ::lstat(item->c_str(), &st) != 0) return not_found();
  if (::lstat(target.c_str(), &st) == 0) return exists();
  std::error_code ec;
  fs::create_directories(fs::path(target).parent_path(), ec);
  if (ec) return os_error_text(ec.value());
  // The info file belongs with the item in the trash: a cut move settled with the item back in
  // place takes it away.
  if (const int err = files::move_without_replacing(item->string(), target, {info_path, /*with_to=*/false}); err != 0) {
    return err == EEXIST ? exists() : os_error_text(err);
  }
  ::unlink(info_path.c_str());
  return std::nullopt;
}

}  // namespace sorvik::fileops
