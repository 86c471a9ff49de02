// Joining two hit lists that are each already in the requested order into one page.
#pragma once

#include <vector>

#include "query/requests.h"

namespace sorvik::query {

// Merges by the sort key of the query (rows of the first list first on equal keys), or, for
// relevance and the keys without an order, interleaves one row of each list at a time starting
// with the first; then skips `offset` rows and keeps at most `limit`.
std::vector<Hit> merge_hits(std::vector<Hit> first, std::vector<Hit> second, const SearchQuery& q);

}  // namespace sorvik::query
