// The records of a search: the page's request (SearchArgs) with its strict decoder, the
// prepared request (SearchQuery) that the name search, the content query and the export work
// from, one result row (Hit), and the rule that refuses queries made of wildcards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/errors.h"

namespace sorvik::query {

enum class SearchMode : std::uint8_t { All = 0, Title = 1, Body = 2 };

std::string_view search_mode_name(SearchMode mode);

struct SearchArgs {
  std::string query;
  std::optional<std::string> sort;
  std::optional<SearchMode> mode;
  std::optional<std::int64_t> folder_id;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  std::optional<std::vector<std::string>> ext_filter;
  std::optional<std::int64_t> mtime_after;
  std::optional<std::int64_t> mtime_before;
  std::optional<std::int64_t> size_min;
  std::optional<std::int64_t> size_max;
  std::optional<bool> only_dirs;
  std::optional<std::vector<std::string>> path_terms;
};

inline constexpr std::uint64_t kDefaultLimit = 5000;
inline constexpr std::uint64_t kMaxLimit = 10000;

// The orders of a result list; the page names them ("name", "mtime_desc", ...), sort_key_of
// reads the name once when a request is prepared.
enum class SortKey { Relevance, Name, NameDesc, MtimeDesc, MtimeAsc, CtimeDesc, CtimeAsc, SizeAsc, SizeDesc,
                     PathAsc, PathDesc, RunsDesc };

struct SearchQuery {
  std::string query;
  SortKey sort = SortKey::Relevance;
  SearchMode mode = SearchMode::All;
  std::optional<std::int64_t> folder_id;
  std::uint64_t limit = kDefaultLimit;
  std::uint64_t offset = 0;
  std::vector<std::string> ext_filter;
  std::vector<std::string> path_terms;
  std::optional<std::int64_t> mtime_after;
  std::optional<std::int64_t> mtime_before;
  std::optional<std::int64_t> size_min;
  std::optional<std::int64_t> size_max;
  std::optional<bool> only_dirs;
};

struct Hit {
  std::int64_t id = 0;
  std::string path;
  std::string ext;
  bool has_content = false;
  std::string snippet;
  double score = 0.0;
  std::int64_t mtime = 0;
  std::int64_t ctime = 0;
  std::int64_t size = 0;
  bool is_dir = false;
  std::int64_t run_count = 0;
  std::optional<std::string> host;
  bool operator==(const Hit&) const = default;
};

// Decodes the value of the argument "args": an object (keys matched exactly, unknown keys
// ignored, null meaning absent) or an array of the values by position. Integers written with
// a fraction or an exponent, and values out of range, are refused with a text naming the key.
Result<SearchArgs> decode_search_args(const nlohmann::json& value);
// The same from JSON text.
Result<SearchArgs> parse_search_args(std::string_view json_text);

// Builds the prepared request from the record and the caller's trimmed and cut query text.
SearchQuery prepare_search_query(const SearchArgs& args, std::string query_text);

// Refuses a query whose characters besides "%", "?" and white space number fewer than two
// when it holds a wildcard; the message is in the UI language.
Status validate_query(std::string_view query);

// offset + limit without overflow (the largest value when the sum would not fit).
std::uint64_t page_end(const SearchQuery& q);

// The row as the page receives it, keys in their fixed order; "host" only when present.
// The orders a request can ask for. Relevance stands for every text that names no other
// order; "runs_desc" (most opened first) exists only for content rows and merges.
SortKey sort_key_of(std::string_view sort);

nlohmann::ordered_json hit_to_json(const Hit& hit);

}  // namespace sorvik::query
