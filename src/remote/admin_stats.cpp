// Reading and passing on the administrator statistics, and reading the server's folder list.
#include "remote/admin_stats.h"

#include <array>
#include <mutex>

namespace sorvik::remote {
namespace {

// Reads administrator statistics and the remote folder list from JSON replies into typed records,
// and writes the statistics back out as JSON. The two request functions at the end send a GET,
// check its success, parse the body within a bound and pass it to a reader. The readers work from
// the outside in: a record is split into fields by its table, and lists apply an item reader to
// their elements. The first failure ends the read. Fields are picked by position, so the order of
// each table must match the indices used in its reader.
constexpr std::array<FieldSpec, 6> kStatsFields = {{{"total_indexed"},
                                                    {"search_count_7d"},
                                                    {"search_count_30d"},
                                                    {"top_queries_7d"},
                                                    {"top_users_7d"},
                                                    {"folder_content"}}};
// Index 0 is the query and index 1 the count in read_top_query; reordering the entries here would
// hand each value to the wrong reader.
constexpr std::array<FieldSpec, 2> kTopQueryFields = {{{"query"}, {"count"}}};
constexpr std::array<FieldSpec, 2> kTopUserFields = {{{"user"}, {"count"}}};
constexpr std::array<FieldSpec, 4> kFolderContentFields = {{{"folder_id"}, {"path"}, {"total"}, {"with_content"}}};
constexpr std::array<FieldSpec, 2> kRemoteFolderFields = {{{"id"}, {"path"}}};

Read<TopQuery> read_top_query(const Json& v) {
  auto f = read_record(v, "TopQuery", kTopQueryFields);
  if (!f) return std::unexpected(f.error());
  // The field name passed along with the value repeats the table's entry at that index, so
  // renaming a field means changing both places.
  auto q = read_string((*f)[0], "query");
  if (!q) return std::unexpected(q.error());
  auto c = read_i64((*f)[1], "count");
  if (!c) return std::unexpected(c.error());
  return TopQuery{std::move(*q), *c};
}

Read<TopUser> read_top_user(const Json& v) {
  auto f = read_record(v, "TopUser", kTopUserFields);
  if (!f) return std::unexpected(f.error());
  auto u = read_string((*f)[0], "user");
  if (!u) return std::unexpected(u.error());
  auto c = read_i64((*f)[1], "count");
  if (!c) return std::unexpected(c.error());
  return TopUser{std::move(*u), *c};
}

Read<FolderContent> read_folder_content(const Json& v) {
  auto f = read_record(v, "FolderContent", kFolderContentFields);
  if (!f) return std::unexpected(f.error());
  auto id = read_i64((*f)[0], "folder_id");
  if (!id) return std::unexpected(id.error());
  auto path = read_string((*f)[1], "path");
  if (!path) return std::unexpected(path.error());
  auto total = read_i64((*f)[2], "total");
  if (!total) return std::unexpected(total.error());
  // Positions 2 and 3 are both integers, so swapping them in the table or here would still read
  // without a type error and quietly exchange the two counts.
  auto with = read_i64((*f)[3], "with_content");
  if (!with) return std::unexpected(with.error());
  return FolderContent{*id, std::move(*path), *total, *with};
}

Read<RemoteFolder> read_remote_folder(const Json& v) {
  auto f = read_record(v, "RemoteFolder", kRemoteFolderFields);
  if (!f) return std::unexpected(f.error());
  auto id = read_i64((*f)[0], "id");
  if (!id) return std::unexpected(id.error());
  auto path = read_string((*f)[1], "path");
  if (!path) return std::unexpected(path.error());
  return RemoteFolder{*id, std::move(*path)};
}

}  // namespace

Read<AdminStatsResp> read_admin_stats(const Json& value) {
  auto f = read_record(value, "AdminStatsResp", kStatsFields);
  if (!f) return std::unexpected(f.error());
  AdminStatsResp s;
  auto total = read_i64((*f)[0], "total_indexed");
  if (!total) return std::unexpected(total.error());
  auto c7 = read_i64((*f)[1], "search_count_7d");
  if (!c7) return std::unexpected(c7.error());
  auto c30 = read_i64((*f)[2], "search_count_30d");
  if (!c30) return std::unexpected(c30.error());
  // The item reader is passed as a function, so one malformed entry fails the whole statistics
  // read instead of being left out of the list.
  auto queries = read_list<TopQuery>((*f)[3], "top_queries_7d", read_top_query);
  if (!queries) return std::unexpected(queries.error());
  auto users = read_list<TopUser>((*f)[4], "top_users_7d", read_top_user);
  if (!users) return std::unexpected(users.error());
  auto folders = read_list<FolderContent>((*f)[5], "folder_content", read_folder_content);
  if (!folders) return std::unexpected(folders.error());
  // The record is filled only after all six fields have been read, and the lists are moved in
  // rather than copied.
  s.total_indexed = *total;
  s.search_count_7d = *c7;
  s.search_count_30d = *c30;
  s.top_queries_7d = std::move(*queries);
  s.top_users_7d = std::move(*users);
  s.folder_content = std::move(*folders);
  return s;
}

nlohmann::ordered_json admin_stats_json(const AdminStatsResp& s) {
  // Starting from an explicit array matters for empty lists: a default JSON value is null, so
  // without it a list with no entries would be written as null instead of [].
  nlohmann::ordered_json queries = nlohmann::ordered_json::array();
  // Each inner pair begins with a string, which makes the library build an object from the braces
  // rather than a nested array.
  for (const auto& q : s.top_queries_7d) queries.push_back({{"query", q.query}, {"count", q.count}});
  nlohmann::ordered_json users = nlohmann::ordered_json::array();
  for (const auto& u : s.top_users_7d) users.push_back({{"user", u.user}, {"count", u.count}});
  nlohmann::ordered_json folders = nlohmann::ordered_json::array();
  for (const auto& f : s.folder_content) {
    folders.push_back(
        {{"folder_id", f.folder_id}, {"path", f.path}, {"total", f.total}, {"with_content", f.with_content}});
  }
  // Keys come out in the order assigned here, which follows kStatsFields.
  nlohmann::ordered_json j;
  j["total_indexed"] = s.total_indexed;
  j["search_count_7d"] = s.search_count_7d;
  j["search_count_30d"] = s.search_count_30d;
  j["top_queries_7d"] = std::move(queries);
  j["top_users_7d"] = std::move(users);
  j["folder_content"] = std::move(folders);
  return j;
}

Read<std::vector<RemoteFolder>> read_remote_folders(const Json& value) {
  // The reply is a bare array rather than a record, so there is no field table and the text given
  // is a description instead of a key.
  return read_list<RemoteFolder>(&value, "the folder list", read_remote_folder);
}

Result<AdminStatsResp> nas_admin_stats(const AppState& state) {
  const auto client = state.remote->get();
  // Without a client no request is sent and the caller gets the not-connected error.
  if (!client) return fail(not_connected_error());
  // The same bound is given to the request and to the parsing of its reply; change both together.
  const auto reply = client->send("GET", "/api/admin/stats", std::nullopt, reply_bound::admin_stats());
  if (!succeeded(reply)) return fail(read_response_text(reply));
  auto body = reply_json(reply, reply_bound::admin_stats());
  if (!body) return fail(body.error());
  auto stats = read_admin_stats(*body);
  // Readers report failures in their own error type, which json_read_error turns into the one this
  // function returns.
  if (!stats) return fail(json_read_error(stats.error()));
  return std::move(*stats);
}

Result<std::vector<RemoteFolder>> fetch_remote_folders(const RemoteClient& client) {
  const auto reply = client.send("GET", "/api/folders", std::nullopt, reply_bound::folders());
  // Unlike the statistics request, a refused reply here goes through check_remote_auth together
  // with the client. The client comes from the caller, so there is no connection test.
  if (!succeeded(reply)) return fail(check_remote_auth(client, reply));
  auto body = reply_json(reply, reply_bound::folders());
  if (!body) return fail(body.error());
  auto folders = read_remote_folders(*body);
  if (!folders) return fail(json_read_error(folders.error()));
  return std::move(*folders);
}

}  // namespace sorvik::remote
