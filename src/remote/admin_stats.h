// The NAS server's usage figures for its administrators (nas_admin_stats) and the server's
// folder list that list_folders shows in server mode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/errors.h"
#include "remote/client.h"

namespace sorvik::remote {

struct TopQuery {
  std::string query;
  std::int64_t count = 0;
};
struct TopUser {
  std::string user;
  std::int64_t count = 0;
};
struct FolderContent {
  std::int64_t folder_id = 0;
  std::string path;
  std::int64_t total = 0;
  std::int64_t with_content = 0;
};
struct AdminStatsResp {
  std::int64_t total_indexed = 0;
  std::int64_t search_count_7d = 0;
  std::int64_t search_count_30d = 0;
  std::vector<TopQuery> top_queries_7d;
  std::vector<TopUser> top_users_7d;
  std::vector<FolderContent> folder_content;
};
struct RemoteFolder {
  std::int64_t id = 0;
  std::string path;
};

Read<AdminStatsResp> read_admin_stats(const Json& value);
nlohmann::ordered_json admin_stats_json(const AdminStatsResp& s);
Read<std::vector<RemoteFolder>> read_remote_folders(const Json& value);

// GET /api/admin/stats with the usual credentials; the server decides who may see them.
Result<AdminStatsResp> nas_admin_stats(const AppState& state);

// GET /api/folders on an active client; a 401 ends the session (AuthExpired).
Result<std::vector<RemoteFolder>> fetch_remote_folders(const RemoteClient& client);

}  // namespace sorvik::remote
