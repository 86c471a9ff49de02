// One search planned once. From the prepared request (SearchQuery) and the moment it runs at,
// the plan says what to match (the full-text MATCH text, or the listing form's name-match
// condition and LIKE pattern; the name stores' compiled filter), what to filter (the documents
// filter fragments, the folders left to their name stores), what order (relevance, an explicit
// sort key, the default listing order, opened first) and what bound (page, rank bound).
//
// The renderers read the plan and work out none of it again: content_query.cpp and
// count_command.cpp turn it into statements, name_search.cpp, name_count.cpp and
// open_counts.cpp hand its name part to the name matcher. So a search runs straight down:
// command -> plan -> renderers -> database / name stores.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "names/registry.h"
#include "query/name_filter.h"
#include "query/requests.h"
#include "search/fts_query.h"
#include "search/types.h"

namespace sorvik::search {

// Full-text matches ranked for the relevance order at most. Past it only the most recently
// indexed kRankBound matches (highest rowids) are ranked and the rest follow newest first, so
// that a word in nearly every document costs a bounded page; the count is asked separately.
inline constexpr std::int64_t kRankBound = 10000;

// What of the running system a plan depends on, read once when the search starts.
struct PlanMoment {
  // False while the name backfill may still leave documents.name NULL.
  bool names_done = true;
  // The folders answered by a loaded name store (their documents rows are left out).
  std::vector<std::int64_t> name_index_folders;
  // Unix seconds, for the recency part of the relevance order.
  std::int64_t now = 0;
  // The registered folders away from their place now (nothing of theirs is offered).
  std::vector<std::int64_t> missing_folders;
  // The folders registered inside a drive whose store still answers for them (their first job
  // has not written their rows yet): their rows are left out but where the folder is asked for
  // alone, so that each of their files is found once, through the drive.
  std::vector<std::int64_t> answered_by_drives;
};

// The moment of now: the database's name backfill, the name-index registry and the folders it
// still answers for, the folders away, the clock.
PlanMoment current_moment(const db::Db& db);

// Waits while start-up loads of name stores run: polls every 20 ms; after more than 10
// seconds sets NAMES_WAIT_EXPIRED, after which no search or count waits again. A search that
// asks the name stores plans after it, so that its documents side leaves out every folder a
// loaded store answers.
void wait_for_name_loads();

// How the documents table is asked: a full-text MATCH, or the listing of documents rows with
// name-match conditions (mode title, a wildcard, an "ext:" token, or an empty or "%" query).
enum class PlanForm { FullText, Listing };

// The name stores' side of the plan: what the name matcher tests every entry against.
struct NamePlan {
  query::NameFilter filter;             // kind NoMatch: no entry can match
  std::vector<std::string> path_terms;  // folded, non-empty
  std::optional<std::string> literal;   // a folded literal every matching name holds
};

struct QueryPlan {
  // The request as prepared (its sort, page and non-text filters are read by the name stores
  // and the merge).
  SearchQuery request;

  // What to match.
  PlanForm form = PlanForm::FullText;
  bool whole_listing = false;    // the query is empty or "%" only: every row passes it
  std::string match;             // FullText: the MATCH text bound as ?1; empty when no positive term
  std::string name_terms;        // Listing: the name-match condition, "AND (...)" or empty
  std::string count_name_terms;  // the same spelled for the count (see search/ext_condition.h)
  std::string like;              // Listing: the LIKE pattern bound as ?1
  NamePlan names;

  // What to filter.
  // The folders away now: neither their documents rows nor their stores are read.
  std::vector<std::int64_t> missing_folders;
  std::string filters;        // the documents filter fragments, name-store and missing folders left out
  std::string count_filters;  // the same spelled for the count (see search/ext_condition.h)
  bool documents = true;      // false when the requested folder is answered by its name store
  bool cacheable = true;      // the statements' text is fixed: no user text, no request numbers

  // What order.
  std::optional<std::string> explicit_order;  // the ORDER BY of an explicit sort key
  std::string order;                          // FullText: explicit or relevance; Listing: explicit or default
  bool opened_first = false;                  // Listing in the "runs_desc" order: opened documents first

  // What bound.
  std::int64_t limit = 0;  // clamped to the signed range
  std::int64_t offset = 0;
  std::int64_t rank_bound = kRankBound;  // 0: rank every full-text match
};

// The plan of a request at a moment. `present` says which name n-grams the index holds (see
// NgramPresent in search/fts_query.h); without it the MATCH text lists every one it may need.
QueryPlan plan_query(const SearchQuery& q, const PlanMoment& at, const NgramPresent& present = {});
// The plan of a request now, its MATCH text made with the n-grams the index holds.
QueryPlan plan_query_now(db::Db& db, const SearchQuery& q);

// Asks the index whether any name holds an n-gram (one row of it is enough). A reader is taken
// at the first question and kept for the others of the same plan; an error answers yes.
NgramPresent ngram_probe(db::Db& db);
// The plan the name stores read when no database is at hand (its SQL parts take the names as
// filled and no folder as left to a name store; the folders away now are left out).
QueryPlan plan_name_query(const SearchQuery& q);

// The loaded name stores a plan reads, in registry order: the requested folder's alone when one
// is requested, and none of a folder that is away now.
std::vector<names::NameIndexRef> planned_name_indexes(const QueryPlan& p);

// The same plan for the rows from the first up to this page's end: what a merge of several
// lists needs from each of them.
QueryPlan from_first_row(QueryPlan plan);

// The name side alone: the compiled filter, the folded path terms and the required literal.
NamePlan plan_names(const SearchQuery& q);

// The ORDER BY text of a sort key, or none for relevance and unknown keys. names_done is false
// while the name backfill may still leave documents.name NULL.
std::optional<std::string> order_by_clause(SortKey sort, bool names_done);

// The relevance order of the full-text form at a moment (Unix seconds).
std::string relevance_order(std::int64_t now);

// The order of a listing without an explicit sort key: newest first for an empty or "%"
// query (and, outside mode title, for queries whose counted tokens are all "%"), else path.
std::string default_listing_order(const SearchQuery& q);

// An unsigned count as a bound value: values beyond the signed range are clamped so that a
// LIMIT or OFFSET never turns negative (SQLite reads a negative LIMIT as no limit).
std::int64_t clamp_to_i64(std::uint64_t v);

// Whether a statement whose text carries these fragments may go into a connection's
// statement cache: not when the text embeds user text or request numbers, which would make
// the cache grow with every distinct query.
bool fixed_statement_text(const SearchQuery& q, std::string_view terms, std::string_view filters);

// The folded, non-empty path terms in order.
std::vector<std::string> fold_terms(const std::vector<std::string>& terms);

}  // namespace sorvik::search
