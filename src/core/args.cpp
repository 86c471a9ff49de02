// Decoding of command arguments: the type rules and the wording of refusals.
#include "core/args.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace sorvik::args {

namespace {

// Turns JSON argument values into C++ values, or into a problem text that argument_error completes
// with the key and command. The integer decoders share in_range, which gets a sign and a magnitude
// from whole_number and compares them with the limits of the target type. The other decoders test
// the JSON kind and then take the value. The NUL checks are separate: decode_arg runs them on path
// arguments after decoding has succeeded.
Problem expected(std::string_view what, const Json& v) {
  return fmt::format("expected {}, got {}", what, kind_of(v));
}

// A whole number as written in the JSON text, widened so that every range check is exact.
struct Whole {
  bool negative;
  std::uint64_t magnitude;
};

Decoded<Whole> whole_number(const Json& v) {
  // Unsigned is tested first because the library's is_number_integer is also true for unsigned
  // values, and those above the signed maximum would not survive the signed read below.
  if (v.is_number_unsigned()) return Whole{false, v.get<std::uint64_t>()};
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) return Whole{false, static_cast<std::uint64_t>(i)};
    // Negating the smallest value directly would overflow. Adding 1 first avoids that:
    // -9223372036854775808 becomes -9223372036854775807, is negated, and the final 1 is added in
    // unsigned arithmetic, giving 9223372036854775808.
    return Whole{true, static_cast<std::uint64_t>(-(i + 1)) + 1};
  }
  if (v.is_number_float()) return std::unexpected(fmt::format("expected an integer, got {}", v.dump()));
  return std::unexpected(expected("an integer", v));
}

// Accepts a whole number only if T can hold it. For uint32, 4294967295 passes, while 4294967296
// and -1 are out of range.
template <class T>
Decoded<T> in_range(const Json& v, std::string_view range_name) {
  auto out_of_range = [&] {
    return std::unexpected(fmt::format("{} is out of range for {}", v.dump(), range_name));
  };
  // Whole numbers beyond 64 bits reach us as floating point; call them out of range.
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The limit is 2^63. 18446744073709551616 arrives as a float and is reported as out of range,
    // while 1.5 and 1e3 go on to whole_number and are refused as not being integers.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) >= 9223372036854775808.0) return out_of_range();
  }
  auto w = whole_number(v);
  if (!w) return std::unexpected(w.error());
  using L = std::numeric_limits<T>;
  if (w->negative) {
    if constexpr (!L::is_signed) return out_of_range();
    // The magnitude of the minimum is max + 1.
    if (w->magnitude > static_cast<std::uint64_t>(L::max()) + 1) return out_of_range();
    // The minimum is returned directly because for 64 bits its magnitude, 2^63, does not fit the
    // signed cast on the next line.
    if (w->magnitude == static_cast<std::uint64_t>(L::max()) + 1) return L::min();
    return static_cast<T>(-static_cast<std::int64_t>(w->magnitude));
  }
  if (w->magnitude > static_cast<std::uint64_t>(L::max())) return out_of_range();
  return static_cast<T>(w->magnitude);
}

}  // namespace

std::string_view kind_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "other";
  }
}

bool is_path_key(std::string_view key) { return key == "path" || key == "paths" || key == "folders"; }

AppError nul_in_path_error() {
  return AppError::msg3("경로에 NUL 문자가 있습니다", "The path contains a NUL character", "パスに NUL 文字が含まれています");
}

// The view carries its length, so the search also sees text after a NUL, where a C string function
// would stop.
bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool value_holds_nul(const Json& v) {
  if (v.is_string()) return holds_nul(std::string_view(v.get_ref<const std::string&>()));
  if (!v.is_array()) return false;
  // Elements that aren't strings are passed over, and nested arrays are not searched.
  return std::any_of(v.begin(), v.end(), [](const Json& e) {
    return e.is_string() && holds_nul(std::string_view(e.get_ref<const std::string&>()));
  });
}

Decoded<std::string> Decoder<std::string>::decode(const Json& v) {
  if (!v.is_string()) return std::unexpected(expected("a string", v));
  return v.get<std::string>();
}

Decoded<bool> Decoder<bool>::decode(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(expected("a boolean", v));
  return v.get<bool>();
}

Decoded<std::int64_t> Decoder<std::int64_t>::decode(const Json& v) {
  return in_range<std::int64_t>(v, "signed 64-bit integer");
}

Decoded<std::uint32_t> Decoder<std::uint32_t>::decode(const Json& v) {
  return in_range<std::uint32_t>(v, "unsigned 32-bit integer");
}

Decoded<std::int32_t> Decoder<std::int32_t>::decode(const Json& v) {
  return in_range<std::int32_t>(v, "signed 32-bit integer");
}

Decoded<double> Decoder<double>::decode(const Json& v) {
  if (!v.is_number()) return std::unexpected(expected("a number", v));
  // Whole numbers are accepted too, but beyond 2^53 the result may be rounded.
  return v.get<double>();
}

Decoded<JsonObject> Decoder<JsonObject>::decode(const Json& v) {
  if (!v.is_object()) return std::unexpected(expected("an object", v));
  // Only the outer kind is checked; the fields are left to whoever reads the record.
  return JsonObject{v};
}

AppError argument_error(std::string_view command, std::string_view key, std::string_view problem) {
  return AppError::msg(
      fmt::format("invalid argument \"{}\" of command \"{}\": {}", key, command, problem));
}

}  // namespace sorvik::args
