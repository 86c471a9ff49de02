// "set_excludes": the rules half (checks, "excludes.json", installing the rules) lives in
// src/excludes; this binds its index step to the database: rows the new rules exclude are
// removed, and every folder is flagged for re-indexing when the rules let something in again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/app_state.h"
#include "core/errors.h"
#include "excludes/excludes.h"

namespace sorvik::db { class Db; }

namespace sorvik::indexer {

// "get_excludes": the exclusion settings as saved (not their compiled keys).
nlohmann::ordered_json get_excludes();

nlohmann::ordered_json excludes_reply_json(const excludes::SetExcludesReply& r);

// The database operations the index step needs.
excludes::ExcludesIndexOps excludes_index_ops(db::Db& db);

// The settings file goes to `data_dir` (the data folder set up at start when none).
Result<excludes::SetExcludesReply> set_excludes(const AppState& state,
                                                const std::optional<std::filesystem::path>& data_dir,
                                                bool hidden_system,
                                                std::optional<bool> include_all, std::vector<std::string> folders,
                                                std::vector<std::string> patterns);

}  // namespace sorvik::indexer
