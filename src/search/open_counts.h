// Open counts on the name side of a search: the name list of the "most opened first" order
// (opened store entries that match the request, most opened first, then the relevance rows of
// the name search), and the open counts of name rows after the merge.
#pragma once

#include <vector>

#include "db/db.h"
#include "query/requests.h"
#include "search/query_plan.h"
#include "search/types.h"

namespace sorvik::search {

// At most offset + limit name rows: the matching entries that have an open count, by count
// then newest first, followed by the other rows of the relevance name search. Never fails: a
// database failure leaves the opened part empty. A count belongs to the entry its path names
// exactly (letter case counts); an entry that run_history names under two compositions of the
// same text is listed once, with the count of the path that spells it as stored.
std::vector<Hit> runs_name_hits(db::Db& db, const QueryPlan& p);

// Sets run_count of every name row (negative id) to the count stored for its exact path, 0
// when none; other rows keep theirs. When the lookup cannot be prepared nothing changes.
void fill_name_run_counts(db::Db& db, std::vector<Hit>& hits);

}  // namespace sorvik::search
