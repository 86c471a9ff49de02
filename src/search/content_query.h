// The database side of a search: one page of content hits for a prepared request, in the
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
#include "search/types.h"

namespace sorvik::search {

// One bound value: ?1 text, ?2 page size, ?3 rows to skip, ?4 folder id, ?5 export cursor.
using BindValue = std::variant<std::int64_t, std::string>;

// Rows per export page.
inline constexpr std::int64_t kExportPage = 10000;

// The ORDER BY text of a sort key, or none for relevance and unknown keys. names_done is false
// while the name backfill may still leave documents.name NULL.
std::optional<std::string> order_by_clause(SortKey sort, bool names_done);

// The statement of the plain listing form (name-match terms, filters, the sort key's order or
// the default listing order).
std::string listing_sql(const SearchQuery& q, bool names_done);

// The relevance order of the full-text form at a moment (Unix seconds).
std::string relevance_order(std::int64_t now);

// The order of a listing without an explicit sort key: newest first for an empty or "%"
// query (and, outside mode title, for queries whose counted tokens are all "%"), else path.
std::string default_listing_order(const SearchQuery& q);

// An unsigned count as a bound value: values beyond the signed range are clamped so that a
// LIMIT or OFFSET never turns negative (SQLite reads a negative LIMIT as no limit).
std::int64_t clamp_to_i64(std::uint64_t v);

// Full-text matches ranked for the relevance order at most. Past it only the most recently
// indexed kRankBound matches (highest rowids) are ranked and the rest follow newest first, so
// that a word in nearly every document costs a bounded page; the count is asked separately.
inline constexpr std::int64_t kRankBound = 10000;

// One page of content hits for the request (its offset and limit), in its sort order.
Result<std::vector<Hit>> search_documents(db::Db& db, const SearchQuery& q);
// The same with another bound on the ranked candidates (0: rank every match).
Result<std::vector<Hit>> search_documents(db::Db& db, const SearchQuery& q, std::int64_t rank_bound);

// The next at most 10000 matching documents whose path sorts after the cursor, by path.
Result<std::vector<Hit>> export_page_query(db::Db& db, const SearchQuery& q, std::optional<std::string_view> after);

// Prepares the statement (through the connection's cache when `cache`), binds the first
// min(values, parameter count) values as ?1, ?2, ... and maps every row.
Result<std::vector<Hit>> query_hits(db::Connection& conn, std::string_view sql, const std::vector<BindValue>& values,
                                    bool cache = true);

// The hit of the current row of a statement with the eleven result columns.
Result<Hit> hit_from_row(const db::Statement& row);

// Whether a statement whose text carries these fragments may go into a connection's
// statement cache: not when the text embeds user text or request numbers, which would make
// the cache grow with every distinct query.
bool fixed_statement_text(const SearchQuery& q, std::string_view terms, std::string_view filters);

}  // namespace sorvik::search
