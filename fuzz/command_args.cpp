// The command-argument decoder on any JSON text: the dispatcher's decoding of a command's
// arguments in order (with_args of the command table, without the application behind it) for
// the argument lists the commands use, every argument type, fields of records, and the
// decoders of the record arguments (search request, copy options, NAS settings and sign-in).
// Refusals are fine; a crash or undefined behaviour (a number out of range cast) is not.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/args.h"
#include "fileops/copier.h"
#include "query/requests.h"
#include "remote/server_mode.h"
#include "remote/session.h"

namespace {

using namespace sorvik;
using args::Json;
using std::int32_t;
using std::int64_t;
using std::optional;
using std::string;
using std::uint32_t;
using std::vector;

template <class... Ts>
void decode_each(const Json& arguments, std::string_view key) {
  ((void)args::decode_arg<Ts>(arguments, key, "fuzz"), ...);
  ((void)args::record_field<Ts>(arguments, key), ...);
}

void decode_types(const Json& arguments, std::string_view key) {
  decode_each<string, bool, int64_t, uint32_t, int32_t, double, args::JsonObject, vector<string>, vector<int64_t>,
              optional<string>, optional<int64_t>, optional<uint32_t>, optional<bool>, optional<vector<string>>,
              vector<optional<int32_t>>>(arguments, key);
}

void decode_records(const Json& v) {
  (void)query::decode_search_args(v);
  (void)fileops::decode_copy_options(v);
  (void)remote::decode_set_remote_args(v);
  (void)remote::decode_login_args(v);
}

// Argument lists of the command table, decoded in order as the dispatcher does.
void decode_lists(const Json& arguments) {
  const AppContext ctx;
  const Call c{ctx, arguments, "fuzz"};
  auto ok = [](auto&&...) { return Status{}; };
  (void)with_args<bool, optional<string>, bool>(c, {"en", "lang", "persist"}, ok);
  (void)with_args<string, string, string, bool, bool>(c, {"a", "b", "c", "d", "e"}, ok);
  (void)with_args<string, uint32_t>(c, {"path", "size"}, ok);
  (void)with_args<vector<string>, double, double>(c, {"paths", "x", "y"}, ok);
  (void)with_args<vector<int64_t>, string>(c, {"ids", "query"}, ok);
  (void)with_args<bool, optional<bool>, vector<string>, vector<string>>(c, {"a", "b", "c", "d"}, ok);
  (void)with_args<args::JsonObject, string, int32_t>(c, {"args", "query", "n"}, [](args::JsonObject o, auto&&...) {
    decode_records(o.value);
    return Status{};
  });
  (void)with_args<StateRef, string>(c, {"state", "path"}, ok);  // no state registered: refused
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)query::parse_search_args(text);
  const Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  decode_records(value);
  if (!value.is_object()) {
    decode_types(Json::object({{"v", value}}), "v");
    return 0;
  }
  decode_lists(value);
  for (const auto& [key, v] : value.items()) {
    decode_types(value, key);
    if (v.is_object() || v.is_array()) decode_records(v);
  }
  decode_types(value, "missing");
  return 0;
}
