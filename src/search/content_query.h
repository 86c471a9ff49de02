// The database side of a search: one page of content hits for a planned request, in the
// full-text form (MATCH with the relevance ranking of BM25 weights, recency and open counts, or
// an explicit order) or the listing form (name-match conditions, every sort order, and the
// opened-first listing), plus the export's keyset page walk in path order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/errors.h"
#include "db/db.h"
#include "query/requests.h"
#include "search/query_plan.h"
#include "search/types.h"

namespace sorvik::search {

// One bound value: ?1 text, ?2 page size, ?3 rows to skip, ?4 folder id, ?5 export cursor.
using BindValue = std::variant<std::int64_t, std::string>;

// Rows per export page.
inline constexpr std::int64_t kExportPage = 10000;

// The statement of the plain listing form (name-match terms, filters, the sort key's order or
// the default listing order).
std::string listing_sql(const QueryPlan& p);
// The same for a request, planned with the name-index registry of this moment.
std::string listing_sql(const SearchQuery& q, bool names_done);

// One page of content hits of a plan (its offset and limit), in its order.
Result<std::vector<Hit>> documents_page(db::Db& db, const QueryPlan& p);
// The same for a request, planned now.
Result<std::vector<Hit>> search_documents(db::Db& db, const SearchQuery& q);
// The same with another bound on the ranked candidates (0: rank every match).
Result<std::vector<Hit>> search_documents(db::Db& db, const SearchQuery& q, std::int64_t rank_bound);

// The next at most 10000 matching documents whose path sorts after the cursor, by path.
Result<std::vector<Hit>> export_page(db::Db& db, const QueryPlan& p, std::optional<std::string_view> after);
// The same for a request, planned now.
Result<std::vector<Hit>> export_page_query(db::Db& db, const SearchQuery& q, std::optional<std::string_view> after);

// Prepares the statement (through the connection's cache when `cache`), binds the first
// min(values, parameter count) values as ?1, ?2, ... and maps every row.
Result<std::vector<Hit>> query_hits(db::Connection& conn, std::string_view sql, const std::vector<BindValue>& values,
                                    bool cache = true);

// The same binding for a statement of one row and one integer column (a count).
Result<std::int64_t> count_rows(db::Connection& conn, std::string_view sql, const std::vector<BindValue>& values,
                                bool cache = true);

// The hit of the current row of a statement with the eleven result columns.
Result<Hit> hit_from_row(const db::Statement& row);

}  // namespace sorvik::search
