// The two spellings of the extension condition.
#include "search/ext_condition.h"

namespace sorvik::search {

// The items pdf and txt become the list 'pdf', 'txt'; an empty span leaves IN (), which SQLite
// accepts and which matches no row.
std::string ext_condition_sql(std::span<const std::string> exts, ConditionUse use) {
  std::string list;
  for (const auto& e : exts) {
    if (!list.empty()) list += ", ";
    list += "'" + e + "'";
  }
  const char* column = use == ConditionUse::Count ? "d.ext COLLATE NOCASE" : "lower(d.ext)";
  return std::string("d.is_dir = 0 AND ") + column + " IN (" + list + ")";
}

}  // namespace sorvik::search
