// Applying changed paths and the known-folder sweep.
#include "indexer/journal_changes.h"

#include <sys/stat.h>

#include <array>

#include "db/documents.h"
#include "files/hidden.h"
#include "indexer/reconcile.h"
#include "indexer/watching.h"
#include "names/registry.h"
#include "paths/paths.h"
#include "platform/bounded_io/bounded_io.h"
#include "platform/desktop_dirs/desktop_dirs.h"
#include "text/utf8.h"
#include "walk/filter.h"

namespace sorvik::indexer {
namespace {

enum class DiskKind { File, Directory, Gone, Unknown };

// What the disk shows now, links followed (a link in a drive may lead into a share): a path
// whose metadata cannot be read is gone, one on a share that does not answer is unknown.
DiskKind disk_kind(const std::string& path) {
  const bounded_io::Reply r = bounded_io::stat_path(path);
  if (r.err == bounded_io::NO_ANSWER) return DiskKind::Unknown;
  if (r.err != 0) return DiskKind::Gone;
  return S_ISDIR(r.st.st_mode) ? DiskKind::Directory : DiskKind::File;
}

std::vector<db::FolderRow> registered_folders(db::Db& db) {
  auto rows = db::query_folders(db);
  return rows ? std::move(*rows) : std::vector<db::FolderRow>{};
}

std::string parent_of(const std::string& path) {
  const auto cut = path.find_last_of('/');
  if (cut == std::string::npos || cut == 0) return "/";
  return path.substr(0, cut);
}

}  // namespace

bool change_is_excluded(const excludes::ExcludeRules& rules, const std::string& root, const std::string& path) {
  if (!names::include_all_applies(path) && walk::under_skip_dir(root, path, disk_kind(path) == DiskKind::Directory)) {
    return true;
  }
  if (excludes::is_excluded(rules, root, path)) return true;
  if (!rules.hidden_system) return false;
  // The rule the drive scans follow (a dot name, or the hidden or system attribute where the
  // volume shows it); the root itself being hidden excludes nothing. Below a share mounted in
  // the drive (or through a link into one) the names alone tell: its attributes are not asked.
  // The judgement of the path, links followed, covers every folder above it and the entry itself
  // (which may be a share's mount point).
  const bool names_only = bounded_io::goes_through_helper(path);
  for (std::string p = path; paths::path_is_within(p, root) && !paths::path_equals(p, root); p = parent_of(p)) {
    if (names_only) {
      if (files::is_hidden_name(paths::file_name_of(p))) return true;
    } else if (files::is_hidden_entry(p)) {  // fs-gate: local goes_through_helper said no above
      return true;
    }
    if (p == "/") break;
  }
  return false;
}

std::optional<std::int64_t> deepest_registered_folder(const std::vector<db::FolderRow>& folders,
                                                      const std::string& path) {
  // A folder that holds the path exactly outranks one that holds it only by its key: on Linux
  // "/d/Case" does not hold "/d/case/x" however the keys compare.
  std::optional<std::int64_t> best;
  std::pair<bool, std::size_t> best_rank;  // (exactly, depth)
  for (const auto& row : folders) {
    if (!paths::path_is_within(path, row.path)) continue;
    const std::pair<bool, std::size_t> rank{paths::path_is_within_exactly(path, row.path),
                                            paths::components(row.path).size()};
    if (!best || rank >= best_rank) {
      best = row.id;
      best_rank = rank;
    }
  }
  return best;
}

std::uint64_t remove_path_rows(db::Db& db, const std::string& path) {
  const std::array<std::string, 1> exact = {text::to_valid_utf8(path)};
  std::uint64_t removed = db::delete_document_by_path(db, exact).value_or(0);
  removed += db::delete_path_prefix(db, exact[0]).value_or(0);
  return removed;
}

ChangeCounts apply_journal_changes(db::Db& db, std::int64_t folder_id, const std::string& root,
                                   const std::vector<volumes::UsnChange>& changes) {
  const auto rules = excludes::current_excludes();
  const auto folders = registered_folders(db);
  ChangeCounts c;
  for (const auto& change : changes) {
    const std::string& p = change.path;
    if (change_is_excluded(*rules, root, p)) {
      c.removed += remove_path_rows(db, p);
      continue;
    }
    const DiskKind kind = disk_kind(p);
    if (kind == DiskKind::Unknown) continue;  // on a share that does not answer: its rows stay as they are
    if (kind == DiskKind::Gone) {
      c.removed += remove_path_rows(db, p);
      continue;
    }
    const std::int64_t fid = deepest_registered_folder(folders, p).value_or(folder_id);
    // A folder reported removed that exists again was moved back or replaced: its old subtree goes first.
    if (kind == DiskKind::Directory && change.kind == volumes::UsnChangeKind::Remove) {
      c.removed += remove_path_rows(db, p);
    }
    if (index_one_path(db, fid, p)) c.upserted += 1;
    if (kind == DiskKind::Directory) c.upserted += reconcile_subtree(db, fid, p, /*prune=*/false).upserted;
  }
  return c;
}

std::vector<std::filesystem::path> known_user_folders() {
  std::vector<std::filesystem::path> out;
  for (const auto& [key, fallback] : {std::pair{"DOWNLOAD", "Downloads"}, std::pair{"DESKTOP", "Desktop"},
                                      std::pair{"DOCUMENTS", "Documents"}}) {
    if (auto d = desktop_dirs::user_dir(key, fallback)) out.push_back(std::move(*d));
  }
  return out;
}

void sweep_known_folders(db::Db& db, std::int64_t folder_id, const std::string& root,
                         const std::vector<std::filesystem::path>& folders) {
  const auto rows = registered_folders(db);
  for (const auto& k : folders) {
    const std::string path = k.string();
    if (!paths::path_is_within(paths::path_key(path), paths::path_key(root))) continue;
    if (disk_kind(path) != DiskKind::Directory) continue;
    const std::int64_t fid = deepest_registered_folder(rows, path).value_or(folder_id);
    (void)reconcile_subtree(db, fid, path, /*prune=*/false);
  }
}

}  // namespace sorvik::indexer
