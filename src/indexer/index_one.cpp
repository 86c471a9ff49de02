// One path's row through the same preparation and upsert as an indexing job.
#include "indexer/index_one.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>
#include <span>

#include "db/db.h"
#include "db/documents.h"
#include "db/folders.h"
#include "excludes/excludes.h"
#include "files/file_meta.h"
#include "indexer/doc_entry.h"
#include "indexer/index_folder.h"
#include "indexer/outside_deaths.h"
#include "names/edit.h"
#include "names/registry.h"
#include "paths/paths.h"
#include "platform/bounded_io/bounded_io.h"

namespace sorvik::indexer {

namespace {

// What the disk shows of the path, links followed; where the path lands on a mount that may
// stall, asked through bounded_io (a share that does not answer gives an error, not a wait).
Result<files::FileMeta> meta_of(const std::string& path) {
  // fs-gate: local goes_through_helper said no on this very line
  if (!bounded_io::goes_through_helper(path)) return files::file_meta_at(AT_FDCWD, path.c_str(), /*follow=*/true, path);
  const auto reply = bounded_io::stat_path(path);
  if (reply.err != 0) return fail(AppError::io_errno(reply.err));
  return files::meta_of_stat(reply.st);
}

}  // namespace

Status index_one_path(db::Db& db, std::int64_t folder_id, const std::string& path) {
  for (const auto& nested : nested_folder_paths(db, folder_id)) {
    if (paths::path_is_within_exactly(path, nested)) return {};  // the nested folder's own index holds it
  }
  auto meta = meta_of(path);
  if (!meta) return {};
  const WalkEntry entry = filetime_to_unix(path, *meta);
  const auto registered = db::folder_path_by_id(db, folder_id);
  const bool extract = registered && folder_extracts_text(*registered);
  const bool dot_names = names::name_index_by_folder(folder_id) && excludes::current_excludes()->include_all;
  // A row already there keeps its text when extraction does not get to the end this time.
  db::DocStamps stored;
  if (extract && db::is_indexed_path(db, entry.db_path)) stored.emplace(entry.db_path, std::pair{entry.mtime, 0});
  std::optional<OutsideDeathRecord> outside_deaths;
  if (extract && !entry.is_dir) outside_deaths.emplace(db, folder_id);
  PrepareOptions options;
  options.stored = &stored;
  options.outside_deaths = outside_deaths ? &*outside_deaths : nullptr;
  const auto doc = prepare_entry(entry, extract, dot_names, options).row;
  if (!doc) return {};
  auto written = names::upsert_documents(db, folder_id, std::span<const db::DocEntry>(&*doc, 1));
  if (!written) return fail(written.error());
  return {};
}

}  // namespace sorvik::indexer
