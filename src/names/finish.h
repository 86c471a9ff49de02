// The passes that complete a freshly filled name store before it is searched: folded names,
// sorted child lists with path order, and the user's exclusions.
#pragma once

#include <functional>
#include <string_view>

#include "names/store.h"

namespace sorvik::names {

// Rebuilds every folded name, in parallel chunks of 65,536 entries.
void build_folded_names(NameStore& store);
// The same, checking on the way (when asked) that every name is valid UTF-8; false when one is
// not, the folded columns then half built (a loader drops the store).
bool build_folded_names_checked(NameStore& store, bool check_utf8);

// Rebuilds the child lists (each in ascending byte order of the names) and numbers every
// entry in depth-first pre-order of those lists.
void build_tree_links(NameStore& store);

// Answers whether a full path is excluded by the user's rules.
using ExcludedFn = std::function<bool(std::string_view full_path)>;

// Clears ENTRY_LISTED on every excluded entry and everything below an excluded folder; each
// entry is tested at most once and nothing below an excluded folder is tested.
void apply_excludes(NameStore& store, const ExcludedFn& is_excluded);

}  // namespace sorvik::names
