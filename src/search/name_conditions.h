// The name-match condition of the listing form of a documents search: each term of the query
// becomes its own SQL condition (a full-text subquery, an extension list, a LIKE on the name
// or the path, or a name-or-full-text test), joined by the query's OR groups and negations.
// Mode title matches the whole path against the bound LIKE pattern ?1 instead.
#pragma once

#include <string>
#include <string_view>

#include "query/requests.h"
#include "query/tokenizer.h"
#include "search/ext_condition.h"
#include "search/types.h"

namespace sorvik::search {

// Empty, or a condition text beginning with "AND". `use` picks the spelling of extension
// terms (see search/ext_condition.h).
std::string name_terms_sql(const SearchQuery& q, ConditionUse use = ConditionUse::Page);
// The condition of one term; body is true in mode body.
std::string term_condition_sql(const QueryTerm& term, bool body, ConditionUse use = ConditionUse::Page);
// d.id IN (SELECT rowid FROM doc_fts WHERE doc_fts MATCH '...') with the MATCH text quoted.
std::string fts_subquery_sql(std::string_view match);

}  // namespace sorvik::search
