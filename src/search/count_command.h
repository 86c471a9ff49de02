// The "search_count" command: the total of a request over the name stores and the documents
// table, counted with the same matching rules as the search, without building rows.
#pragma once

#include <cstdint>
#include <optional>

#include "core/errors.h"
#include "core/runtime.h"
#include "db/db.h"
#include "search/remote_road.h"
#include "query/requests.h"
#include "search/query_plan.h"
#include "search/types.h"

namespace sorvik::search {

// Name matches of the loaded stores (after waiting for start-up loads) plus the documents rows
// the content query would find; a folder with a name store counts its name entries only.
Result<std::int64_t> count_matches(db::Db& db, const SearchQuery& q);
// The same for a plan made after the start-up loads.
Result<std::int64_t> count_planned(db::Db& db, const QueryPlan& p);

// Starts counting the documents rows of the request on a thread of its own, kept for the
// "search_count" that the page sends after a full first page (until the next write).
void prefetch_documents_count(db::Db& db, const QueryPlan& p);

// The whole command: none in server mode (the server is not asked), else the total. It waits
// on the database: run it where blocking is allowed.
Result<std::optional<std::int64_t>> search_count_command(const std::shared_ptr<db::Db>& db, RemoteSearch* remote,
                                                         const SearchArgs& args);

}  // namespace sorvik::search
