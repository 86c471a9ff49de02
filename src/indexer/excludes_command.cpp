// "set_excludes" bound to the database.
#include "indexer/excludes_command.h"

#include <nlohmann/json.hpp>

#include "db/db.h"
#include "db/documents.h"
#include "db/folders.h"
#include "names/edit.h"

namespace sorvik::indexer {

// Installs new exclusion rules and then brings the stored rows into line with them through
// callbacks bound to the database. set_excludes first saves and installs the rules, then hands the
// resulting swap to apply_excludes_to_index, which gets its database work from excludes_index_ops.
// The JSON builders turn the reply and the rules now in force into objects whose keys keep their
// insertion order.
nlohmann::ordered_json excludes_reply_json(const excludes::SetExcludesReply& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["removed"] = r.removed;
  j["needs_reindex"] = r.needs_reindex;
  return j;
}

// The callbacks capture the database by reference, so the returned operations must not be used
// after it is gone.
excludes::ExcludesIndexOps excludes_index_ops(db::Db& db) {
  excludes::ExcludesIndexOps ops;
  ops.registered_folders = [&db]() -> Result<std::vector<excludes::IndexedFolder>> {
    auto rows = db::query_folders(db);
    if (!rows) return fail(rows.error());
    std::vector<excludes::IndexedFolder> out;
    for (auto& r : *rows) out.push_back({r.id, std::move(r.path)});
    return out;
  };
  ops.indexed_paths = [&db](std::int64_t folder_id) { return names::list_folder_paths(db, folder_id); };
  ops.delete_paths = [&db](std::span<const std::string> paths) { return db::delete_document_by_path(db, paths); };
  // This callback returns nothing, so a flag that could not be written is not reported to the
  // index step.
  ops.flag_for_reindex = [&db](std::int64_t folder_id) { (void)db::set_needs_reindex(db, folder_id, true); };
  return ops;
}

Result<excludes::SetExcludesReply> set_excludes(const AppState& state,
                                                const std::optional<std::filesystem::path>& data_dir,
                                                bool hidden_system,
                                                std::optional<bool> include_all, std::vector<std::string> folders,
                                                std::vector<std::string> patterns) {
  excludes::SetExcludesArgs args{hidden_system, include_all, std::move(folders), std::move(patterns)};
  auto swap = data_dir ? excludes::save_and_install_excludes(args, data_dir)
                      : excludes::save_and_install_excludes(args);
  if (!swap) return fail(swap.error());
  // The rules are already saved and installed here, so this error means that only the index step
  // was not run.
  if (!state.db) return fail(AppError::db("database is not open"));
  return excludes::apply_excludes_to_index(*swap, excludes_index_ops(*state.db));
}

nlohmann::ordered_json get_excludes() {
  auto rules = excludes::current_excludes();
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["hidden_system"] = rules->hidden_system;
  j["include_all"] = rules->include_all;
  j["folders"] = rules->folders;
  j["patterns"] = rules->patterns;
  return j;
}

}  // namespace sorvik::indexer
