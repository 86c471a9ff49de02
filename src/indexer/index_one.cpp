// One path's row through the same preparation and upsert as an indexing job.
#include "indexer/index_one.h"

#include <algorithm>
#include <array>

#include "db/db.h"
#include "db/folders.h"
#include "excludes/excludes.h"
#include "files/file_meta.h"
#include "indexer/doc_entry.h"
#include "indexer/index_folder.h"
#include "indexer/startup_job.h"
#include "names/edit.h"
#include "names/registry.h"
#include "paths/paths.h"
#include "platform/mounts/network_path.h"

namespace sorvik::indexer {

Status index_one_path(db::Db& db, std::int64_t folder_id, const std::string& path) {
  const auto nested = nested_folder_paths(db, folder_id);
  if (std::any_of(nested.begin(), nested.end(), [&](const std::string& n) { return paths::path_is_within(path, n); })) {
    return {};
  }
  auto meta = files::file_meta(path);
  if (!meta) return {};
  const WalkEntry entry = filetime_to_unix(path, *meta);
  const auto registered = db::folder_path_by_id(db, folder_id);
  const bool extract = registered && !is_network_path(*registered) && !is_drive_root(*registered);
  const bool dot_names = names::name_index_by_folder(folder_id) != nullptr && excludes::current_excludes()->include_all;
  auto row = prepare_doc_entry(entry, extract, dot_names);
  if (!row) return {};
  const std::array<db::DocEntry, 1> rows = {std::move(*row)};
  auto written = names::upsert_documents(db, folder_id, rows);
  if (!written) return fail(written.error());
  return {};
}

}  // namespace sorvik::indexer
