// The "search_snippets" command: highlighted excerpts of the documents on screen, from the NAS
// server in server mode (with the local database when it fails) or from the full-text index.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "db/db.h"
#include "search/remote_road.h"
#include "search/types.h"

namespace sorvik::search {

using SnippetPairs = std::vector<std::pair<std::int64_t, std::string>>;

// The statement for n ids: the ids are ?1 .. ?n, the MATCH expression ?(n + 1).
std::string snippets_statement(std::size_t n);

// Excerpts of the documents among the ids that match the query, "<mark>" around matches;
// empty for no ids, a wildcard query or a query without a positive term.
Result<SnippetPairs> local_snippets(db::Db& db, const std::vector<std::int64_t>& ids, std::string_view query);

// The whole command; remote is the active NAS client or null.
Result<SnippetPairs> search_snippets_command(db::Db& db, RemoteSearch* remote, const std::vector<std::int64_t>& ids,
                                             std::string_view query);

}  // namespace sorvik::search
