// Installing a scanned store and placing walked entries under their folders.
#include "names/install.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/language.h"
#include "core/log.h"
#include "core/private_files.h"
#include "core/process.h"
#include "db/db.h"
#include "db/folders.h"
#include "names/purge.h"
#include "names/store_file.h"
#include "paths/paths.h"

namespace sorvik::names {
namespace {

// Turns a finished name store into a folder's live index, and places folder entries while such a
// store is still being built. install_name_index checks that the job is still wanted, settles
// which nested folders leave the store, saves it, registers it and starts the purge of old rows.
// The order matters: the carving reads the index about to be replaced, the save needs the store
// before it is moved away, and the purge runs only for a registered index. dir_entry_index works
// earlier, on the store and path map its caller holds for one build.
void emit_done(ShellServices* shell, std::int64_t folder_id, std::optional<std::uint64_t> total,
               std::uint64_t count, std::string_view current) {
  if (!shell) return;
  nlohmann::json p;
  p["folder_id"] = folder_id;
  p["phase"] = "done";
  p["total"] = total ? nlohmann::json(*total) : nlohmann::json(nullptr);
  p["scanned"] = count;
  p["indexed"] = count;
  p["skipped"] = 0;
  p["errors"] = 0;
  p["current"] = current;
  p["done"] = true;
  shell->emit("indexing-progress", p);
}

// Ends the job with all-zero counts. The event's null total sets it apart from an install that
// found nothing, whose total is 0.
InstallCounts cancelled(ShellServices* shell, std::int64_t folder_id) {
  emit_done(shell, folder_id, std::nullopt, 0, pick_text("취소됨", "Cancelled", "キャンセルしました"));
  return {};
}

}  // namespace

std::vector<std::pair<std::string, std::int64_t>> nested_folders(db::Db& db, std::int64_t folder_id) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  const auto base = db::folder_path_by_id(db, folder_id);
  if (!base) return out;
  auto rows = db::query_folders(db);
  // A failed query yields the same empty list as a folder with nothing nested in it.
  if (!rows) return out;
  for (auto& row : *rows) {
    if (row.id == folder_id) continue;
    // The second test drops a row at the same place as the base, where each path would lie within
    // the other.
    if (paths::path_is_within_exactly(row.path, *base) && !paths::path_is_within_exactly(*base, row.path)) {
      out.emplace_back(std::move(row.path), row.id);
    }
  }
  return out;
}

InstallCounts install_name_index(const std::shared_ptr<db::Db>& db, std::int64_t folder_id, std::string_view path,
                                 ShellServices* shell, NameStore store, std::optional<JournalPosition> journal,
                                 std::chrono::steady_clock::time_point started) {
  // This check and the next come before the disk or the registry is touched, so a dropped job
  // leaves the old index and its file as they were. A flag set later no longer stops the install.
  if (INDEX_JOB_CANCEL.load()) return cancelled(shell, folder_id);
  const auto registered = db::folder_path_by_id(*db, folder_id);
  if (!registered || *registered != path) return cancelled(shell, folder_id);

  // The nested folders leave the fresh store, but those the store it replaces still answers for:
  // their first job has not written their rows yet.
  std::vector<NestedFolder> nested;
  for (auto& [nested_path, id] : nested_folders(*db, folder_id)) nested.push_back({std::move(nested_path), id});
  // Must run before register_name_index, which takes the old index and its answered list out of
  // the registry.
  std::vector<NestedFolder> answered = carve_nested_out_of(store, folder_id, nested);
  std::uint64_t listed = 0;
  for (std::uint32_t i = 0; i < store.count(); ++i) listed += store.is_live(i) ? 1 : 0;

  // Without a names directory the index lives in memory only. A failed save is printed and the
  // install goes on.
  if (const auto target = names_file_path(folder_id)) {
    std::error_code ec;
    std::filesystem::remove(marker_path(*target), ec);  // fs-gate: own a name store's marker in the data folder
    private_files::create_private_folders(target->parent_path());
    if (auto st = write_name_store(store, *target, journal_bytes(journal)); !st) {
      std::fprintf(stderr, "[names] save failed: %s\n", st.error().text().c_str());
    }
  }
  register_name_index(std::make_shared<NameIndex>(folder_id, std::move(store), journal));

  // Every nested folder becomes a carve-out, including those the store still answers for.
  std::vector<std::string> carve_outs;
  for (const auto& f : nested) carve_outs.push_back(f.path);
  set_carve_outs(folder_id, std::move(carve_outs));
  // Looked up again because the index may have been removed since it was registered.
  if (const auto installed = name_index_by_folder(folder_id)) installed->replace_answered_nested(std::move(answered));
  // A folder registered meanwhile went to the store this one replaced: it is taken here again.
  for (auto& [nested_path, id] : nested_folders(*db, folder_id)) {
    const bool known =
        std::any_of(nested.begin(), nested.end(), [&](const NestedFolder& f) { return f.folder_id == id; });
    if (!known) register_nested_folder(nested_path, id);
  }

  emit_done(shell, folder_id, listed, listed, "");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  std::fprintf(stderr, "%s\n",
               fmt::format("[index] names folder_id={} root={} listed={} took={}ms", folder_id, path, listed, took).c_str());
  append_app_log("perf", fmt::format("index_took_ms={} index_scanned={} index_indexed={} index_network=0 index_names=1",
                                     took, listed, listed));
  // Comes after registration because the purge thread stops as soon as it finds no index for the
  // folder.
  purge_old_rows(db, folder_id);
  return {listed, listed, 0, 0};
}

// Recurses towards the top until a known ancestor or the top level, then appends on the way back,
// so a parent's number exists before its child needs it. With only "a" in the map, "a/b/c" appends
// "b" under "a", then "c" under "b".
std::uint32_t dir_entry_index(NameStore& store, DirIndexMap& map, std::string_view path, bool include_dot_names) {
  if (path.empty()) return NO_ENTRY;
  if (auto it = map.find(std::string(path)); it != map.end()) return it->second;
  const auto cut = path.rfind('/');
  // "docs" has no slash and "/docs" has its only one at 0: both are top-level folders named
  // "docs".
  const bool top = cut == std::string_view::npos || cut == 0;
  const std::uint32_t parent = top ? NO_ENTRY : dir_entry_index(store, map, path.substr(0, cut), include_dot_names);
  const std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  // The dot test looks at this folder's own name alone, not at its ancestors' names.
  const std::uint32_t e = append_entry(store, {.name = name, .size = 0, .mtime = 0, .ctime = 0, .parent = parent,
                                               .is_dir = true, .listed = include_dot_names || !name.starts_with('.')});
  remember_dir_index(map, std::string(path), e);
  return e;
}

// The latest entry wins for a repeated path, and dir_entry_index then returns it instead of
// appending another.
void remember_dir_index(DirIndexMap& map, std::string path, std::uint32_t entry) {
  map.insert_or_assign(std::move(path), entry);
}

}  // namespace sorvik::names
