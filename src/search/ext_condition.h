// The extension condition of a search ("ext:pdf" in the text, or the page's type filter) in
// its two spellings, one for each kind of statement:
//   page:  d.is_dir = 0 AND lower(d.ext) IN ('pdf', ...)
//   count: d.is_dir = 0 AND d.ext COLLATE NOCASE IN ('pdf', ...)
// A page keeps its plan on the index of its order (modification time, path, name) and tests
// the extension row by row, so it stops after its rows; the extension index (idx_doc_ext, on
// ext COLLATE NOCASE and is_dir, files only) cannot serve an order and would make the planner
// sort every file of the type, so the page spelling never matches it. A count has no order:
// its spelling is answered from that index alone, without reading the table.
// Both select the same rows: the items are lower-case ASCII letters and digits, and lower()
// and NOCASE both fold ASCII letters only.
#pragma once

#include <span>
#include <string>

namespace sorvik::search {

// Which statement a condition is written for.
enum class ConditionUse { Page, Count };

// The condition for a list of extensions, each lower-case ASCII letters and digits (callers
// check); items are quoted as SQL literals.
std::string ext_condition_sql(std::span<const std::string> exts, ConditionUse use);

}  // namespace sorvik::search
