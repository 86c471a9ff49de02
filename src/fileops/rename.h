// "rename_path": one indexed file or folder gets a new name in its folder, under the Windows
// name rules (kept so that names stay valid on NTFS and SMB shares), never over an existing
// item, with the indexes and the open counts moved along.
#pragma once

#include <string>
#include <string_view>

#include "core/app_state.h"
#include "core/errors.h"

namespace sorvik::db { class Db; }

namespace sorvik::fileops {

// The name as it will be used: white space trimmed; a refusal when it breaks a name rule.
Result<std::string> checked_new_name(std::string_view raw);

Result<std::string> rename_path(const AppState& state, const std::string& path, const std::string& new_name);
// The checks, the rename on disk and the index updates; the new path.
Result<std::string> rename_job(db::Db& db, const std::string& path, const std::string& new_name);

}  // namespace sorvik::fileops
