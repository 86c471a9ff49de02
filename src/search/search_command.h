// The "search" command: validation of the request, the NAS server road with its fallback to
// the local indexes, the name list and the content list merged in the requested order, the
// open counts of name rows, and the timing lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "db/db.h"
#include "search/remote_road.h"
#include "query/requests.h"
#include "search/query_plan.h"
#include "search/types.h"

namespace sorvik::search {

// Characters (code points) of the query that are searched, and shown in log lines.
inline constexpr std::size_t kMaxQueryChars = 2000;
inline constexpr std::size_t kLogQueryChars = 20;

// Whether the request carries a filter (which exempts it from the wildcard rule): extensions,
// any date or size bound, folders/files only, or path terms.
bool has_filter(const SearchArgs& args);

// The first n characters of a text.
std::string first_chars(std::string_view s, std::size_t n);

// The local road: name rows (or the opened-first name rows) and content rows, merged and cut
// to the page, with the open counts of name rows.
Result<std::vector<Hit>> local_search(db::Db& db, const SearchQuery& q);
// The name rows and the content rows of a plan, merged and cut to its page, with the open
// counts of name rows.
Result<std::vector<Hit>> merged_search(db::Db& db, const QueryPlan& plan);

// The whole command; remote is the active NAS client or null.
Result<std::vector<Hit>> search_command(db::Db& db, RemoteSearch* remote, const SearchArgs& args);

}  // namespace sorvik::search
