// Preparing one store for one planned request (the per-folder matcher cache) and the parallel
// count of the entries that pass the entry test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "search/name_matcher.h"
#include "search/query_plan.h"
#include "search/types.h"

namespace sorvik::search {

// A piece of the entry range is never halved into pieces shorter than this.
inline constexpr std::uint32_t kMinScanPiece = 16384;
inline constexpr std::size_t kMaxAutomata = 8;

// The cache, when full-path pattern terms exist or at least one entry in eight reaches the
// path-term test; none otherwise, or when a pattern is too long or more than 8 automata.
std::optional<DirMatchCache> build_dir_match_cache(const NameStore& store, const query::SearchQuery& q,
                                                   const query::NameFilter& filter,
                                                   const std::vector<std::string>& path_terms);

class LiteralScan;
// The same, with the literal scan of the filter's required literal when it has one.
std::optional<DirMatchCache> build_dir_match_cache(const NameStore& store, const query::SearchQuery& q,
                                                   const query::NameFilter& filter,
                                                   const std::vector<std::string>& path_terms,
                                                   const LiteralScan* scan);

// The number of entries of one store that pass the entry test. The caller holds the store's
// read lock.
std::uint64_t count_store(const NameStore& store, const QueryPlan& p);
// The same for a request, planned for the name stores alone.
std::uint64_t count_name_matches(const NameStore& store, const query::SearchQuery& q);

// Sum over the matching entries of every loaded store (or the requested folder's); waits for
// start-up loads first.
std::uint64_t count_names(const QueryPlan& p);
// The same for a request: waits for the loads, then plans it for the name stores alone.
std::uint64_t count_all_name_matches(const query::SearchQuery& q);

}  // namespace sorvik::search
