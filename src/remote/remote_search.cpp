// Remote search and snippets with their one retry, reply reading and path mapping.
#include "remote/remote_search.h"

#include <array>
#include <charconv>
#include <cstdio>

#include <fmt/format.h>

#include "core/clock.h"
#include "paths/paths.h"
#include "text/text.h"

namespace sorvik::remote {
namespace {

// The order of these entries matters twice: read_hit picks the values by index 0 to 11, and a hit
// sent as an array is matched to them by position. The nine required entries must stay in front,
// so that an array of nine values still reads, with m[9] to m[11] null.
constexpr std::array<FieldSpec, 12> kHitFields = {{
    {"id", true},
    {"path", true},
    {"ext", true},
    {"has_content", true},
    {"snippet", true},
    {"score", true},
    {"mtime", true},
    {"ctime", true},
    {"size", true},
    {"is_dir", false},
    {"run_count", false},
    {"host", false},
}};

constexpr auto kRetryPause = std::chrono::milliseconds(200);

// Sends the POST once and, after a transport failure, once more.
HttpOutcome post_with_retry(const RemoteClient& client, std::string_view path, const Json& body,
                            const ReplyBound& bound) {
  // Any answered request returns here whatever its HTTP status, so a 401 or 500 is not sent again.
  // A reply refused for its size is not asked for twice either.
  auto outcome = client.send("POST", path, body, bound);
  if (outcome || outcome.error().too_large) return outcome;
  std::fputs(fmt::format("[remote] transport error, retrying once: {}\n", outcome.error().text).c_str(), stderr);
  clock().sleep_for(kRetryPause);
  return client.send("POST", path, body, bound);
}

}  // namespace

// Each test asks whether a member is present, not whether it is non-zero: a limit of 0 or an
// only_dirs of false is sent, while an absent member leaves no key at all instead of a null.
Json search_request_body(const query::SearchArgs& a) {
  Json body = Json::object();
  body["query"] = a.query;
  if (a.sort) body["sort"] = *a.sort;
  if (a.mode) body["mode"] = std::string(query::search_mode_name(*a.mode));
  if (a.folder_id) body["folder_id"] = *a.folder_id;
  if (a.limit) body["limit"] = *a.limit;
  if (a.offset) body["offset"] = *a.offset;
  if (a.ext_filter) body["ext_filter"] = *a.ext_filter;
  if (a.mtime_after) body["mtime_after"] = *a.mtime_after;
  if (a.mtime_before) body["mtime_before"] = *a.mtime_before;
  if (a.size_min) body["size_min"] = *a.size_min;
  if (a.size_max) body["size_max"] = *a.size_max;
  if (a.only_dirs) body["only_dirs"] = *a.only_dirs;
  if (a.path_terms) body["path_terms"] = *a.path_terms;
  return body;  // an object keeps its keys in ascending order
}

// The first member that fails to read ends the hit with that member's message. The checked values
// are moved into the result only after all nine required ones have been read.
Read<query::Hit> read_hit(const Json& value) {
  auto f = read_record(value, "Hit", kHitFields);
  if (!f) return std::unexpected(f.error());
  const auto& m = *f;
  query::Hit h;
  auto id = read_i64(m[0], "id");
  if (!id) return std::unexpected(id.error());
  auto path = read_string(m[1], "path");
  if (!path) return std::unexpected(path.error());
  auto ext = read_string(m[2], "ext");
  if (!ext) return std::unexpected(ext.error());
  auto has_content = read_bool(m[3], "has_content");
  if (!has_content) return std::unexpected(has_content.error());
  auto snippet = read_string(m[4], "snippet");
  if (!snippet) return std::unexpected(snippet.error());
  auto score = read_f64(m[5], "score");
  if (!score) return std::unexpected(score.error());
  auto mtime = read_i64(m[6], "mtime");
  if (!mtime) return std::unexpected(mtime.error());
  auto ctime = read_i64(m[7], "ctime");
  if (!ctime) return std::unexpected(ctime.error());
  auto size = read_i64(m[8], "size");
  if (!size) return std::unexpected(size.error());
  h.id = *id;
  h.path = std::move(*path);
  h.ext = std::move(*ext);
  h.has_content = *has_content;
  h.snippet = std::move(*snippet);
  h.score = *score;
  h.mtime = *mtime;
  h.ctime = *ctime;
  h.size = *size;
  // A null pointer means the member was absent, and the default of query::Hit stays. A JSON null
  // is not absent here and goes on to read_bool.
  if (m[9] != nullptr) {
    auto v = read_bool(m[9], "is_dir");
    if (!v) return std::unexpected(v.error());
    h.is_dir = *v;
  }
  if (m[10] != nullptr) {
    auto v = read_i64(m[10], "run_count");
    if (!v) return std::unexpected(v.error());
    h.run_count = *v;
  }
  // Unlike the two members above, a JSON null counts as absent here, so resolve_hit_host falls
  // back to the server host.
  if (m[11] != nullptr && !m[11]->is_null()) {
    auto v = read_string(m[11], "host");
    if (!v) return std::unexpected(v.error());
    h.host = std::move(*v);
  }
  return h;
}

Read<std::map<std::int64_t, std::string>> read_snippet_map(const Json& value) {
  if (!value.is_object()) return std::unexpected(std::string("invalid type: expected a map of id to snippet"));
  std::map<std::int64_t, std::string> out;
  // Keys come sorted with repeats after every plain key, so later texts of an id win.
  for (const auto& [key, text] : value.items()) {
    std::string_view name = key;
    // For {"7":"a","7":"b"} parse_json keeps "a" under "7" and "b" under the marked key. Taking
    // the mark off gives id 7 both times, and the assignment at the end of the loop replaces "a"
    // with "b".
    if (auto dup = duplicated_name(key)) name = *dup;
    std::int64_t id = 0;
    const char* first = name.data();
    const char* last = name.data() + name.size();
    // from_chars stops at the first character that is no digit, so the end pointer must be
    // compared too: "12x" yields 12 but stops at the x and is refused. A number too large for 64
    // bits is reported through ec.
    const auto [ptr, ec] = std::from_chars(first, last, id);
    if (name.empty() || ec != std::errc() || ptr != last) {
      return std::unexpected(fmt::format("invalid value: string \"{}\", expected i64", name));
    }
    if (!text.is_string()) return std::unexpected(fmt::format("invalid type: expected a string for id {}", id));
    out[id] = text.get<std::string>();
  }
  return out;
}

// The result has the spelling of the server host or of the list entry, not that of the hit: "NAS2"
// against a listed "nas2" gives "nas2". Empty list entries are skipped, so an empty hit host
// cannot match one of them.
std::optional<std::string> resolve_hit_host(const std::optional<std::string>& hit_host, std::string_view server_host,
                                            const std::vector<std::string>& federate_hosts) {
  if (!hit_host) return std::string(server_host);
  if (text::ascii_iequals(*hit_host, server_host)) return std::string(server_host);
  for (const auto& h : federate_hosts) {
    if (!h.empty() && text::ascii_iequals(h, *hit_host)) return h;
  }
  return std::nullopt;
}

// With host "nas", "/volume1/docs/a/b.txt" stops the digit scan at index 8, leaves "docs/a/b.txt"
// and splits it at index 4 into the share "docs" and the rest "a/b.txt".
std::string map_server_path(std::string_view path, std::string_view host) {
  constexpr std::string_view kVolume = "/volume";
  if (!path.starts_with(kVolume)) return std::string(path);
  std::size_t i = kVolume.size();
  const std::size_t digits_start = i;
  while (i < path.size() && path[i] >= '0' && path[i] <= '9') ++i;
  // This leaves "/volume/x" (no digits), "/volume12" (nothing after them) and "/volume1a/x" (no
  // slash after them) as they are. The length test must come before path[i] is read.
  if (i == digits_start || i >= path.size() || path[i] != '/') return std::string(path);
  const std::string_view after = path.substr(i + 1);
  const std::size_t slash = after.find('/');
  // A volume and share with no further slash, such as "/volume1/docs", is not mapped.
  if (slash == std::string_view::npos) return std::string(path);
  return paths::share_address(host, after.substr(0, slash)) + "/" + std::string(after.substr(slash + 1));
}

// The host is taken from the path itself, not from the hit. That matters for a path
// map_server_path returned unchanged: if it already is a share address, its own host must be the
// server or a federate host.
bool remote_unc_allowed(std::string_view path, std::string_view server_host,
                        const std::vector<std::string>& federate_hosts) {
  if (paths::has_parent_component(path)) return false;
  const auto address = paths::parse_share_address(path);
  if (!address) return false;
  if (!resolve_hit_host(std::string(address->host), server_host, federate_hosts)) return false;
  return !address->share.ends_with('$');
}

Result<std::vector<query::Hit>> remote_search(const RemoteClient& client, const query::SearchArgs& args) {
  // The same bound limits the body while it is received and the JSON while it is parsed.
  const ReplyBound bound = reply_bound::search(args.limit);
  const auto reply = post_with_retry(client, "/api/search", search_request_body(args), bound);
  if (!succeeded(reply)) return fail(check_remote_auth(client, reply));
  auto body = reply_json(reply, bound);
  if (!body) return fail(body.error());
  if (!body->is_array()) return fail(json_read_error("invalid type: expected a sequence of struct Hit"));
  std::vector<query::Hit> hits;
  hits.reserve(body->size());
  for (const auto& item : *body) {
    // One unreadable hit fails the whole search. The open set is filled only after this loop, so a
    // refused reply adds nothing to it.
    auto hit = read_hit(item);
    if (!hit) return fail(json_read_error(hit.error()));
    hits.push_back(std::move(*hit));
  }
  // The list is read once, so all hits of this reply are resolved against the same hosts.
  const auto federate = client.federate_hosts();
  std::vector<std::string> openable;
  for (auto& hit : hits) {
    const auto host = resolve_hit_host(hit.host, client.host(), federate);
    // A hit on an unknown host stays in the results with the server's own path, but is not
    // remembered as openable.
    if (!host) continue;
    hit.path = map_server_path(hit.path, *host);
    if (remote_unc_allowed(hit.path, client.host(), federate)) openable.push_back(hit.path);
  }
  // remote_path_trusted looks up addresses in this same set when a path is about to be opened.
  remote_open_set().add_batch(openable);
  return hits;
}

Result<std::map<std::int64_t, std::string>> remote_snippets(const RemoteClient& client,
                                                            const std::vector<std::int64_t>& ids,
                                                            std::string_view query) {
  const Json body = {{"ids", ids}, {"query", std::string(query)}};
  // The bound grows with the number of ids: 50 ids allow 50 * 2 + 16 = 116 entries, and from
  // 10,000 ids on it grows no further.
  const ReplyBound bound = reply_bound::snippets(ids.size());
  const auto reply = post_with_retry(client, "/api/snippets", body, bound);
  if (!succeeded(reply)) return fail(check_remote_auth(client, reply));
  auto parsed = reply_json(reply, bound);
  if (!parsed) return fail(parsed.error());
  // The ids of the reply are not compared with those asked for, so the map can lack some of them
  // or hold others.
  auto map = read_snippet_map(*parsed);
  if (!map) return fail(json_read_error(map.error()));
  return std::move(*map);
}

}  // namespace sorvik::remote
