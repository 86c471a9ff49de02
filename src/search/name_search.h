// The name search: every loaded store scanned on all threads of the global pool, matches
// scored for relevance, the best offset + limit kept while scanning, then sorted into rows.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "names/store.h"
#include "query/requests.h"
#include "search/query_plan.h"
#include "search/types.h"

namespace sorvik::search {

// One row of one store's name search.
struct NameHit {
  std::string path;
  std::string ext;  // ASCII letters lowered
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::int64_t ctime = 0;
  double score = 0.0;
  std::uint32_t entry = 0;
  bool is_dir = false;
};

struct Candidate {
  float score = 0.0f;
  std::uint32_t entry = 0;
};

// The id of a name row: -((folder_id << 32) | (entry + 1)) in wrapping arithmetic.
std::int64_t name_hit_id(std::int64_t folder_id, std::uint32_t entry);

// Scoring words: the first group's terms without wildcards or "ext:", NFC and lower-cased.
std::vector<std::string> score_terms(std::string_view query);
float name_score(const NameStore& store, std::uint32_t entry, const std::vector<std::string>& terms,
                 std::int64_t now);
// True when the sort text is none of the twelve ordered keys (scores are computed then).
bool is_relevance_sort(SortKey sort);
// Negative when a comes first, positive when b does; never 0 for two different entries.
int compare_candidates(const NameStore& store, SortKey sort, const Candidate& a, const Candidate& b);
NameHit make_name_hit(const NameStore& store, std::uint32_t entry, double score);

// Rows offset .. offset + limit - 1 of one store's matches in candidate order. The caller
// holds the store's read lock.
std::vector<NameHit> store_rows(const NameStore& store, const QueryPlan& p);
// The same for a request, planned for the name stores alone.
std::vector<NameHit> search_name_index(const NameStore& store, const query::SearchQuery& q);

// The first offset + limit rows of every loaded store (or the requested folder's), merged.
std::vector<query::Hit> name_rows(const QueryPlan& p);
// The same for a request: waits for the loads, then plans it for the name stores alone.
std::vector<query::Hit> search_names(const query::SearchQuery& q);

}  // namespace sorvik::search
