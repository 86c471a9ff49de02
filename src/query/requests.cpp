// Search request and result records: strict decoding, preparation, JSON form of a row and
// the wildcard rule.
#include "query/requests.h"

#include <array>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "query/tokenizer.h"
#include "text/text.h"
#include "text/utf8.h"

namespace sorvik::query {

using text::next_code_point;
using text::is_white_space;
namespace {

using json = nlohmann::json;

// Turns a JSON search request into SearchArgs, then into the SearchQuery that a search runs on,
// and turns result rows back into JSON. parse_search_args hands parsed text to decode_search_args,
// which sends each value through set_field; the typed readers below it either return a value or an
// error naming the key. prepare_search_query then fills in defaults and caps the limit. The
// position of a key in this table is shared state: it is the key's place in the array form of a
// request and the case number in set_field, so the two must change together.
constexpr std::array<std::string_view, 13> kKeys = {
    "query",    "sort",        "mode",         "folder_id", "limit",    "offset",    "ext_filter",
    "mtime_after", "mtime_before", "size_min", "size_max", "only_dirs", "path_terms"};

AppError bad(std::string_view key, std::string_view what) {
  return AppError::msg(fmt::format("invalid search request: field \"{}\": {}", key, what));
}

std::string_view type_name(const json& v) {
  // The library calls every number just "number", which would read oddly next to "expected an
  // integer", so the float case gets its own wording.
  if (v.is_number_float()) return "a number with a fraction or an exponent";
  return v.type_name();
}

Result<std::int64_t> as_i64(std::string_view key, const json& v) {
  // The unsigned test has to come first, because is_number_integer is also true for unsigned
  // values. A parsed 9223372036854775808 is stored as unsigned and is refused here instead of
  // wrapping to a negative number.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(bad(key, fmt::format("{} is out of range for a signed 64-bit integer", u)));
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return fail(bad(key, fmt::format("expected an integer, found {}", type_name(v))));
}

Result<std::uint64_t> as_u64(std::string_view key, const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    // A JSON value built in code holds a whole number as signed: only a negative one is refused.
    const auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
    return fail(bad(key, fmt::format("{} is out of range for an unsigned 64-bit integer", i)));
  }
  return fail(bad(key, fmt::format("expected an unsigned integer, found {}", type_name(v))));
}

Result<std::string> as_string(std::string_view key, const json& v) {
  if (!v.is_string()) return fail(bad(key, fmt::format("expected a string, found {}", type_name(v))));
  return v.get<std::string>();
}

Result<std::vector<std::string>> as_strings(std::string_view key, const json& v) {
  if (!v.is_array()) return fail(bad(key, fmt::format("expected an array, found {}", type_name(v))));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) {
      return fail(bad(key, fmt::format("expected an array of strings, found {}", type_name(item))));
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<SearchMode> mode_from_name(std::string_view name) {
  if (name == "all") return SearchMode::All;
  if (name == "title") return SearchMode::Title;
  if (name == "body") return SearchMode::Body;
  return fail(bad("mode", fmt::format("unknown variant `{}`, expected one of `all`, `title`, `body`", name)));
}

Result<SearchMode> as_mode(const json& v) {
  if (v.is_string()) return mode_from_name(v.get_ref<const std::string&>());
  if (v.is_object()) {
    // The object form carries the variant as its single key with a null value: {"title": null}
    // means the same as "title", while {"title": 1} is refused.
    if (v.size() != 1) return fail(bad("mode", "expected an object with exactly one key"));
    auto it = v.begin();
    if (!it.value().is_null()) return fail(bad("mode", "the variant takes no value"));
    return mode_from_name(it.key());
  }
  return fail(bad("mode", fmt::format("expected a string or an object, found {}", type_name(v))));
}

// Sets one field from a present, non-null value; the key's index says which.
Status set_field(SearchArgs& a, std::size_t index, const json& v) {
  const std::string_view key = kKeys[index];
  // The query is handled before the null check below, so a null query is an error while a null in
  // another field leaves that field unset.
  if (index == 0) {
    auto s = as_string(key, v);
    if (!s) return fail(s.error());
    a.query = std::move(*s);
    return {};
  }
  if (v.is_null()) return {};
  switch (index) {
    case 1: {
      auto s = as_string(key, v);
      if (!s) return fail(s.error());
      a.sort = std::move(*s);
      return {};
    }
    case 2: {
      auto m = as_mode(v);
      if (!m) return fail(m.error());
      a.mode = *m;
      return {};
    }
    case 4:
    case 5: {
      auto u = as_u64(key, v);
      if (!u) return fail(u.error());
      (index == 4 ? a.limit : a.offset) = *u;
      return {};
    }
    case 6:
    case 12: {
      auto l = as_strings(key, v);
      if (!l) return fail(l.error());
      (index == 6 ? a.ext_filter : a.path_terms) = std::move(*l);
      return {};
    }
    case 11:
      if (!v.is_boolean()) return fail(bad(key, fmt::format("expected a boolean, found {}", type_name(v))));
      a.only_dirs = v.get<bool>();
      return {};
    // Reached by the integer fields, indices 3 and 7 to 10. An index added to kKeys without its
    // own case would also land here.
    default: {
      auto i = as_i64(key, v);
      if (!i) return fail(i.error());
      // The table is indexed by key position, so null entries pad the places that earlier cases
      // have already handled. Index 7, for example, selects mtime_after. It ends at index 10, so a
      // further integer field needs its own entry.
      std::optional<std::int64_t>* slots[] = {nullptr, nullptr, nullptr, &a.folder_id, nullptr, nullptr, nullptr,
                                              &a.mtime_after, &a.mtime_before, &a.size_min, &a.size_max};
      *slots[index] = *i;
      return {};
    }
  }
}

}  // namespace

std::string_view search_mode_name(SearchMode mode) {
  switch (mode) {
    case SearchMode::Title: return "title";
    case SearchMode::Body: return "body";
    default: return "all";
  }
}

Result<SearchArgs> decode_search_args(const json& value) {
  SearchArgs a;
  // Positional form: a shorter array leaves the trailing fields unset, and null skips one. ["abc",
  // null, "title"] sets the query to abc and the mode to Title and leaves the sort absent.
  if (value.is_array()) {
    if (value.empty()) return fail(AppError::msg("invalid search request: missing field \"query\""));
    if (value.size() > kKeys.size()) {
      return fail(AppError::msg(fmt::format("invalid search request: expected at most {} values, found {}",
                                            kKeys.size(), value.size())));
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto s = set_field(a, i, value[i]); !s) return fail(s.error());
    }
    return a;
  }
  if (!value.is_object()) {
    return fail(AppError::msg(fmt::format("invalid search request: expected an object, found {}", type_name(value))));
  }
  if (!value.contains("query")) return fail(AppError::msg("invalid search request: missing field \"query\""));
  // Walking the known keys rather than the object's own members is what ignores unknown keys. It
  // also means that with several bad fields the error names the one that comes first in kKeys.
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    auto it = value.find(kKeys[i]);
    if (it == value.end()) continue;
    if (auto s = set_field(a, i, *it); !s) return fail(s.error());
  }
  return a;
}

Result<SearchArgs> parse_search_args(std::string_view json_text) {
  // With the last argument false the parser throws nothing on bad text and returns a discarded
  // value, which is tested next.
  json v = json::parse(json_text, nullptr, false);
  if (v.is_discarded()) return fail(AppError::msg("invalid search request: not valid JSON"));
  return decode_search_args(v);
}

// The query text comes from the parameter; args.query is not read here. Absent lists become empty
// ones, while the folder, time, size and directory filters stay optional so that unset remains
// distinct from zero.
SearchQuery prepare_search_query(const SearchArgs& args, std::string query_text) {
  SearchQuery q;
  q.query = std::move(query_text);
  q.sort = sort_key_of(args.sort.value_or("relevance"));
  q.mode = args.mode.value_or(SearchMode::All);
  q.folder_id = args.folder_id;
  // A missing limit becomes 5000 and a larger one is cut to the maximum, so 20000 becomes 10000.
  // An explicit 0 stays 0.
  q.limit = args.limit ? std::min(*args.limit, kMaxLimit) : kDefaultLimit;
  q.offset = args.offset.value_or(0);
  q.ext_filter = args.ext_filter.value_or(std::vector<std::string>{});
  q.path_terms = args.path_terms.value_or(std::vector<std::string>{});
  q.mtime_after = args.mtime_after;
  q.mtime_before = args.mtime_before;
  q.size_min = args.size_min;
  q.size_max = args.size_max;
  q.only_dirs = args.only_dirs;
  return q;
}

Status validate_query(std::string_view query) {
  // Without a wildcard there is no minimum length, so a single letter or an empty query passes.
  if (query.find('%') == std::string_view::npos && query.find('?') == std::string_view::npos) return {};
  int count = 0;
  // Counts code points rather than bytes, so a Hangul syllable of three bytes counts once, and
  // stops at two because more cannot change the outcome. "a%" gives 1 and is refused; "a %b" gives
  // 2 and passes.
  for (std::size_t i = 0; i < query.size() && count < 2;) {
    const char32_t c = next_code_point(query, i);
    if (c != '%' && c != '?' && !is_white_space(c)) ++count;
  }
  if (count == 0) {
    return fail(AppError::msg3("와일드카드만으로는 검색할 수 없습니다", "Can't search with wildcards only",
                               "ワイルドカードだけでは検索できません"));
  }
  if (count == 1) {
    return fail(AppError::msg3("와일드카드 외 검색어가 2자 이상이어야 합니다",
                               "Enter at least 2 characters besides wildcards",
                               "ワイルドカード以外に 2 文字以上入力してください"));
  }
  return {};
}

std::uint64_t page_end(const SearchQuery& q) {
  // The comparison subtracts instead of adding because the unsigned sum could wrap round to a
  // small page end. With an offset 3 below the largest value and a limit of 10, 10 > 3 holds and
  // the largest value is returned.
  if (q.limit > std::numeric_limits<std::uint64_t>::max() - q.offset) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return q.offset + q.limit;
}

SortKey sort_key_of(std::string_view sort) {
  // Names are matched exactly, including case. A bare "name" sorts ascending but a bare "mtime"
  // sorts descending, and a bare "size" matches nothing and falls through to Relevance.
  if (sort == "name" || sort == "name_asc") return SortKey::Name;
  if (sort == "name_desc") return SortKey::NameDesc;
  if (sort == "mtime" || sort == "mtime_desc") return SortKey::MtimeDesc;
  if (sort == "mtime_asc") return SortKey::MtimeAsc;
  if (sort == "ctime_desc") return SortKey::CtimeDesc;
  if (sort == "ctime_asc") return SortKey::CtimeAsc;
  if (sort == "size_asc") return SortKey::SizeAsc;
  if (sort == "size_desc") return SortKey::SizeDesc;
  if (sort == "path_asc") return SortKey::PathAsc;
  if (sort == "path_desc") return SortKey::PathDesc;
  if (sort == "runs_desc") return SortKey::RunsDesc;
  return SortKey::Relevance;
}

nlohmann::ordered_json hit_to_json(const Hit& hit) {
  // The ordered JSON type keeps keys in the order they are assigned, so the order of these
  // statements is the order of the output.
  nlohmann::ordered_json j;
  j["id"] = hit.id;
  j["path"] = hit.path;
  j["ext"] = hit.ext;
  j["has_content"] = hit.has_content;
  j["snippet"] = hit.snippet;
  j["score"] = hit.score;
  j["mtime"] = hit.mtime;
  j["ctime"] = hit.ctime;
  j["size"] = hit.size;
  j["is_dir"] = hit.is_dir;
  j["run_count"] = hit.run_count;
  if (hit.host) j["host"] = *hit.host;
  return j;
}

}  // namespace sorvik::query
