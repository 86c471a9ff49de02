// Renaming: name rules, the clash and same-item tests, the rename without replacing, and the
// index and history updates.
#include "fileops/rename.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "core/language.h"
#include "db/db.h"
#include "db/documents.h"
#include "db/folders.h"
#include "fileops/cut_moves.h"
#include "fileops/open_guard.h"
#include "fileops/trash.h"
#include "files/file_io.h"
#include "indexer/index_one.h"
#include "names/edit.h"
#include "paths/paths.h"
#include "platform/bounded_io/bounded_io.h"
#include "platform/mounts/mounts.h"
#include "text/text.h"
#include "text/utf8.h"

namespace sorvik::fileops {

namespace {

constexpr std::size_t kMaxNameChars = 255;
constexpr std::string_view kForbidden = "\"*/:<>?\\|";

AppError bad_name() {
  return AppError::msg(std::string(pick_text(
      "쓸 수 없는 이름입니다 (/ \\ : * ? \" < > | 와 끝의 공백·마침표는 안 됩니다)",
      "That name isn't allowed (no / \\ : * ? \" < > | or trailing space/period)",
      "その名前は使えません (/ \\ : * ? \" < > | と末尾の空白・ピリオドは不可)")));
}

AppError no_parent() {
  return AppError::msg(std::string(
      pick_text("드라이브 자체는 이름을 바꿀 수 없습니다", "Can't rename a drive", "ドライブの名前は変更できません")));
}

AppError name_taken(std::string_view name) {
  return AppError::msg(fmt::format(fmt::runtime(pick_text("같은 이름이 이미 있습니다: {}",
                                                          "Something with that name already exists: {}",
                                                          "同じ名前のものがすでにあります: {}")),
                                   name));
}

AppError holds_registered(std::string_view folder) {
  return AppError::msg(fmt::format(
      fmt::runtime(tr("이 폴더 안에 Sorvik 에 등록된 폴더가 있어 여기서 이름을 바꿀 수 없습니다 — 먼저 목록에서 빼세요: {}",
                      "A folder registered in Sorvik is inside this one, so it can't be renamed here — remove it from the list first: {}")),
      paths::display_form(folder)));
}

AppError rename_failed(int err) {
  return AppError::msg(fmt::format(fmt::runtime(pick_text("이름을 바꾸지 못했습니다: {}", "Couldn't rename: {}",
                                                          "名前を変更できませんでした: {}")),
                                   os_error_text(err)));
}

bool is_reserved_device(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  if (std::find(kPlain.begin(), kPlain.end(), stem) != kPlain.end()) return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' && stem[3] <= '9';
}

bool breaks_name_rules(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return true;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < name.size();) {
    const char32_t c = text::next_code_point(name, i);
    ++chars;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    if (c < 0x80 && kForbidden.find(static_cast<char>(c)) != std::string_view::npos) return true;
  }
  if (chars > kMaxNameChars) return true;
  if (name.back() == ' ' || name.back() == '.') return true;
  return is_reserved_device(name);
}

// What lstat said of a path (bounded where the path is on the network).
struct Meta {
  struct stat st {};
  bool ok = false;
  bool no_answer = false;
};

Meta lstat_of(const std::string& p) {
  const auto reply = bounded_io::lstat_path(p);
  return Meta{reply.st, reply.err == 0, reply.err == bounded_io::NO_ANSWER};
}

// The target exists only as the old item under another letter case (a file system that
// ignores case): the two names differ only in case, neither is a link, and both are the same
// item, which no other name links. Elsewhere names that differ in case are two names, and
// two links of one file are two names too: a rename between them would do nothing at all.
bool same_item(const std::string& old_path, const std::string& target_path, const Meta& target) {
  if (text::fold_text(paths::file_name_of(old_path)) != text::fold_text(paths::file_name_of(target_path))) return false;
  const Meta old = lstat_of(old_path);
  if (!old.ok || S_ISLNK(old.st.st_mode) || S_ISLNK(target.st.st_mode)) return false;
  if (!S_ISDIR(old.st.st_mode) && old.st.st_nlink != 1) return false;
  return old.st.st_dev == target.st.st_dev && old.st.st_ino == target.st.st_ino;
}

// Both paths in the index's text.
void update_indexes(db::Db& db, const std::string& old_path, const std::string& new_path, bool folder) {
  if (auto moved = db::move_run_history(db, old_path, new_path); !moved) {
    fmt::print(stderr, "[rename] 연 횟수 옮기기 실패: {}\n", moved.error().text());
  }
  const auto folder_id = db::folder_id_of_path(db, old_path);
  if (!folder_id) return;
  if (folder) {
    if (auto r = names::rename_in_index(db, old_path, new_path); !r) {
      fmt::print(stderr, "[rename] 하위 경로 색인 갱신 실패: {}\n", r.error().text());
    }
  }
  const std::array<std::string, 1> old_list = {old_path};
  if (auto d = db::delete_document_by_path(db, old_list); !d) {
    fmt::print(stderr, "[rename] 색인 갱신 실패: {}\n", d.error().text());
    return;
  }
  if (auto i = indexer::index_one_path(db, *folder_id, paths::fs_form(new_path)); !i) {
    fmt::print(stderr, "[rename] 색인 갱신 실패: {}\n", i.error().text());
  }
}

}  // namespace

Result<std::string> checked_new_name(std::string_view raw) {
  const std::string_view name = text::trim_white_space(raw);
  if (breaks_name_rules(name)) return fail(bad_name());
  return std::string(name);
}

Result<std::string> rename_path(const AppState& state, const std::string& path, const std::string& new_name) {
  if (!is_indexed_path(state.db.get(), path)) return fail(not_changeable_error(path));
  if (!state.db) return fail(AppError::db("database is not open"));
  return rename_job(*state.db, path, new_name);
}

Result<std::string> rename_job(db::Db& db, const std::string& path, const std::string& new_name) {
  auto name = checked_new_name(new_name);
  if (!name) return fail(name.error());
  // The page sends the index's text; the file calls get the bytes it stands for, and the new
  // path goes back to the index (and the page) in the index's text again.
  const std::string old_bytes = paths::fs_form(path);
  const auto parent = paths::parent_of(old_bytes);
  if (!parent || !path.starts_with('/') || mounts::is_mount_root(old_bytes)) return fail(no_parent());
  const std::string target_bytes = paths::join(*parent, paths::fs_form(*name));
  const std::string target = paths::db_form(target_bytes);
  if (paths::normalize(target_bytes) == paths::normalize(old_bytes)) return path;

  // What an earlier try of this rename (or another move of these names) left when it was cut
  // is settled first: an empty claim of ours is never the user's file, and a move that did get
  // done is this rename done.
  const CutMovesAt cut = settle_cut_moves_at(old_bytes, target_bytes);
  if (cut.no_answer) return fail(bounded_io::no_answer_error(path));
  if (cut.finished) {
    const Meta moved = lstat_of(target_bytes);
    update_indexes(db, path, target, moved.ok && S_ISDIR(moved.st.st_mode));
    return target;
  }

  const Meta existing = lstat_of(target_bytes);
  if (existing.no_answer) return fail(bounded_io::no_answer_error(path));
  const bool same = existing.ok && same_item(old_bytes, target_bytes, existing);
  if (existing.ok && !same) return fail(name_taken(paths::display_form(*name)));

  const Meta old = lstat_of(old_bytes);
  if (old.no_answer) return fail(bounded_io::no_answer_error(path));
  const bool folder = old.ok && S_ISDIR(old.st.st_mode);
  if (folder) {
    auto inside = registered_folder_inside(db, path);
    if (!inside) return fail(inside.error());
    if (*inside) return fail(holds_registered(**inside));
  }
  // Never over another item: the move refuses when something took the name meanwhile, on every
  // file system (files::move_without_replacing, also in the helper of a share). A change of
  // letter case of the same item goes through a hidden name: a plain rename between two names
  // of one entry does nothing at all.
  const int err = same ? bounded_io::change_name_case(old_bytes, target_bytes)
                       : bounded_io::rename_path(old_bytes, target_bytes, /*replace=*/false);
  if (err != 0) {
    if (err == bounded_io::NO_ANSWER) return fail(bounded_io::no_answer_error(path));
    if (err == EEXIST) return fail(name_taken(paths::display_form(*name)));
    return fail(rename_failed(err));
  }
  update_indexes(db, path, target, folder);
  return target;
}

}  // namespace sorvik::fileops
