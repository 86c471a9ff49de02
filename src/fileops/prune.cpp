// Telling a gone or denied file from any other failure, and removing its entry.
#include "fileops/prune.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/language.h"
#include "db/db.h"
#include "db/documents.h"
#include "db/folders.h"
#include "indexer/journal_changes.h"
#include "paths/paths.h"
#include "platform/bounded_io/bounded_io.h"

namespace sorvik::fileops {

namespace {

enum class Cause { None, NotFound, Denied };

Cause cause_of(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ESTALE: return Cause::NotFound;
    case EACCES:
    case EPERM: return Cause::Denied;
    default: return Cause::None;
  }
}

// A folder that cannot be listed or lists as empty: how an unmounted share's bare mount point,
// a dropped connection or a detached disk looks; so does a share that does not answer.
bool absent_or_empty(const std::string& folder) {
  const auto listed = bounded_io::list_check(folder);
  return listed.err != 0 || listed.empty;
}

// A path whose registered folder is itself gone or empty proves nothing about the file: the
// volume or share is away for now (the network poller treats that state the same way).
bool holder_is_away(db::Db& db, const std::string& path) {
  auto folders = db::query_folders(db);
  if (!folders) return false;
  const auto id = indexer::deepest_registered_folder(*folders, path);
  if (!id) return false;
  const auto holder =
      std::find_if(folders->begin(), folders->end(), [&](const db::FolderRow& f) { return f.id == *id; });
  return holder->path != path && absent_or_empty(paths::fs_form(holder->path));
}

}  // namespace

Result<nlohmann::ordered_json> check_accessible(const AppState& state, std::string_view path) {
  // The index's text names the entry; the probe gets the bytes it stands for.
  const std::string p(path);
  // A share that does not answer proves nothing either way: its error keeps the entry.
  const Cause cause = cause_of(bounded_io::read_check(paths::fs_form(p)));
  if (cause == Cause::None) return nlohmann::ordered_json{{"kind", "Kept"}};
  if (state.db && cause == Cause::NotFound && holder_is_away(*state.db, p)) {
    return nlohmann::ordered_json{{"kind", "Kept"}};
  }
  if (state.db) {
    const std::array<std::string, 1> list = {p};
    if (auto removed = db::delete_document_by_path(*state.db, list); !removed) return fail(removed.error());
  }
  const std::string_view reason = cause == Cause::NotFound
                                      ? pick_text("파일 없음", "File not found", "ファイルが見つかりません")
                                      : pick_text("권한 없음", "Permission denied", "権限がありません");
  nlohmann::ordered_json out;
  out["kind"] = "Removed";
  out["reason"] = std::string(reason);
  return out;
}

}  // namespace sorvik::fileops
