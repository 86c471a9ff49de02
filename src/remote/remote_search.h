// Remote search and snippets: the request bodies sent to the NAS server, the strict reading of
// its replies, the mapping of the server's paths ("/volume1/share/a/b") to share addresses
// ("//host/share/a/b"), and the remembering of openable addresses in the open set.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "query/requests.h"
#include "remote/client.h"

namespace sorvik::remote {

// The search request body: "query" and every present member of the record, keys ascending.
Json search_request_body(const query::SearchArgs& args);
// One hit of a search reply (an object, or an array of at least nine values in member order).
Read<query::Hit> read_hit(const Json& value);
// The snippet reply: member names are decimal ids; a repeated id keeps its last text.
Read<std::map<std::int64_t, std::string>> read_snippet_map(const Json& value);

// The host a hit's files live on: the server host when the hit names none or names it in
// other letter case, else the first matching non-empty federate host, else none.
std::optional<std::string> resolve_hit_host(const std::optional<std::string>& hit_host, std::string_view server_host,
                                            const std::vector<std::string>& federate_hosts);
// "/volume<digits>/<share>/<rest>" -> "//<host>/<share>/<rest>"; any other path unchanged.
std::string map_server_path(std::string_view path, std::string_view host);
// A mapped address may be opened: no ".." component, a host and a share, a known host and a
// share that is not hidden ("$" at its end).
bool remote_unc_allowed(std::string_view path, std::string_view server_host,
                        const std::vector<std::string>& federate_hosts);

// POST /api/search, once more after a transport failure; the hits with mapped paths.
Result<std::vector<query::Hit>> remote_search(const RemoteClient& client, const query::SearchArgs& args);
// POST /api/snippets with the same retry; id -> snippet.
Result<std::map<std::int64_t, std::string>> remote_snippets(const RemoteClient& client,
                                                            const std::vector<std::int64_t>& ids,
                                                            std::string_view query);

}  // namespace sorvik::remote
