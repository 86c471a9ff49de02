// The records the search works on, named once for the whole module: the request and result
// records of the query layer and the loaded name stores.
#pragma once

#include "names/registry.h"
#include "names/store.h"
#include "query/name_filter.h"
#include "query/requests.h"
#include "query/tokenizer.h"

namespace sorvik::search {

using query::CompiledTerm;
using query::Hit;
using query::NameFilter;
using query::QueryTerm;
using query::SearchArgs;
using query::SearchMode;
using query::SearchQuery;
using query::Searcher;
using query::SortKey;
using query::TermGroups;
using query::TermKind;

using names::NameIndex;
using names::NameIndexRef;
using names::NameStore;

}  // namespace sorvik::search
