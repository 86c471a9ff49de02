// The command-argument decoder on any JSON text: the decoders of every argument type the
// command table uses, fields of records, and the search request's own decoder. Refusals are
// fine; a crash or undefined behaviour (a number out of range cast) is not.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/args.h"
#include "query/requests.h"

namespace {

using namespace sorvik;
using args::Json;

template <class... Ts>
void decode_each(const Json& arguments, std::string_view key) {
  ((void)args::decode_arg<Ts>(arguments, key, "fuzz"), ...);
  ((void)args::record_field<Ts>(arguments, key), ...);
}

void decode_all(const Json& arguments, std::string_view key) {
  decode_each<std::string, bool, std::int64_t, std::uint32_t, std::int32_t, double, args::JsonObject,
              std::vector<std::string>, std::vector<std::int64_t>, std::optional<std::string>,
              std::optional<std::int64_t>, std::optional<std::uint32_t>, std::optional<std::vector<std::string>>,
              std::vector<std::optional<std::int32_t>>>(arguments, key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)query::parse_search_args(text);
  const Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  (void)query::decode_search_args(value);
  if (!value.is_object()) {
    decode_all(Json::object({{"v", value}}), "v");
    return 0;
  }
  for (const auto& [key, v] : value.items()) {
    decode_all(value, key);
    if (v.is_object() || v.is_array()) (void)query::decode_search_args(v);
  }
  decode_all(value, "missing");
  return 0;
}
