// Strict reading of the NAS server's JSON replies: the whole body as one value with repeated
// members kept visible, and records read member by member (matched by name, unknown members
// skipped, every listed member required unless marked optional, a repeated member refused) or
// from an array of their values in member order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "remote/reply_bounds.h"

namespace sorvik::remote {

using Json = nlohmann::json;

// The reader's own message ("missing field `user`", "duplicate field `token`", ...).
template <class T>
using Read = std::expected<T, std::string>;

// Parses a whole body. A member name repeated inside one object keeps its first value under
// the name and its later values under duplicate_key(name) (the last one wins there), so that
// record readers can refuse it and maps can let the last value win. A document past one of
// the bounds is refused at the first entry too many, before that entry is built.
Read<Json> parse_json(std::string_view text, const JsonBounds& bounds = {});

// The key under which repeated members of an object are kept. It begins with a byte that no
// valid UTF-8 text (and so no parsed JSON text) holds.
std::string duplicate_key(std::string_view name);
// The member name of a repeated-member key, or none for an ordinary key.
std::optional<std::string_view> duplicated_name(std::string_view key);

struct FieldSpec {
  std::string_view name;
  bool required = true;
};

// The members of a record in the order of `fields`: a pointer to each value, null for an
// absent optional member (a JSON null counts as present; the type reader decides). An array
// gives its values by position and needs at least the required leading members.
Read<std::vector<const Json*>> read_record(const Json& value, std::string_view record,
                                           std::span<const FieldSpec> fields);

// Typed members. The messages name the member.
Read<std::string> read_string(const Json* v, std::string_view field);
Read<std::int64_t> read_i64(const Json* v, std::string_view field);
Read<std::uint64_t> read_u64(const Json* v, std::string_view field);
Read<double> read_f64(const Json* v, std::string_view field);
Read<bool> read_bool(const Json* v, std::string_view field);
Read<std::vector<std::string>> read_strings(const Json* v, std::string_view field);
// An array whose every element reads with `element`.
template <class T, class F>
Read<std::vector<T>> read_list(const Json* v, std::string_view what, F&& element) {
  if (v == nullptr || !v->is_array())
    return std::unexpected(std::string("invalid type: expected a sequence for ") + std::string(what));
  std::vector<T> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    auto e = element(item);
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

// The Msg error of a body that does not read as the expected record.
AppError json_read_error(std::string_view message);

}  // namespace sorvik::remote
