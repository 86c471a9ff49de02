// The argument decoder of the command dispatcher: takes one argument out of a command's JSON
// object by key, with the type rules every command shares, and words the refusal so that it
// names the argument, the command and what was wrong.
//
// Integers: a JSON number written as a whole number (no fraction, no exponent) in range.
// A number written with a fraction or an exponent is refused even when its value is whole
// (1.0, 1e3): the page serialises whole numbers without them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors.h"

namespace sorvik::args {

using Json = nlohmann::json;

// Why a value was refused, without the key or command: "expected a string, got number".
using Problem = std::string;
template <class T>
using Decoded = std::expected<T, Problem>;

// The JSON kind of a value as named in refusals: "null", "boolean", "string", "number",
// "array", "object".
std::string_view kind_of(const Json& v);

// Decoder<T>::decode(value) for every argument type. Records get their own specialisation
// (usually through record_field below).
template <class T>
struct Decoder;

template <>
struct Decoder<std::string> {
  static Decoded<std::string> decode(const Json& v);
};
template <>
struct Decoder<bool> {
  static Decoded<bool> decode(const Json& v);
};
template <>
struct Decoder<std::int64_t> {
  static Decoded<std::int64_t> decode(const Json& v);
};
template <>
struct Decoder<std::uint32_t> {
  static Decoded<std::uint32_t> decode(const Json& v);
};
template <>
struct Decoder<std::int32_t> {
  static Decoded<std::int32_t> decode(const Json& v);
};
template <>
struct Decoder<double> {
  static Decoded<double> decode(const Json& v);
};

// A JSON object taken as it is (a record whose fields a later step reads).
struct JsonObject {
  Json value;
};
template <>
struct Decoder<JsonObject> {
  static Decoded<JsonObject> decode(const Json& v);
};

// Lists: an array whose every element decodes as T.
template <class T>
struct Decoder<std::vector<T>> {
  static Decoded<std::vector<T>> decode(const Json& v) {
    if (!v.is_array()) return std::unexpected(Problem("expected an array, got ") + std::string(kind_of(v)));
    std::vector<T> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto e = Decoder<T>::decode(v[i]);
      if (!e) return std::unexpected("element " + std::to_string(i) + ": " + e.error());
      out.push_back(std::move(*e));
    }
    return out;
  }
};

// Optional: null means "not given" (absent keys are handled by the caller).
template <class T>
struct Decoder<std::optional<T>> {
  static Decoded<std::optional<T>> decode(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto e = Decoder<T>::decode(v);
    if (!e) return std::unexpected(e.error());
    return std::optional<T>(std::move(*e));
  }
};

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

// A field of a record object, by the same rules; the refusal names the field.
template <class T>
Decoded<T> record_field(const Json& object, std::string_view field) {
  if (!object.is_object()) return std::unexpected(Problem("expected an object, got ") + std::string(kind_of(object)));
  auto it = object.find(field);
  if (it == object.end()) {
    if constexpr (is_optional_v<T>) return T{};
    return std::unexpected("field \"" + std::string(field) + "\": missing");
  }
  auto d = Decoder<T>::decode(*it);
  if (!d) return std::unexpected("field \"" + std::string(field) + "\": " + d.error());
  return d;
}

// Path texts. The arguments "path", "paths" and "folders" name files; a NUL byte in one of them
// is refused with nul_in_path_error ("The path contains a NUL character" in the UI language),
// because a file call would see only the text before it.
bool is_path_key(std::string_view key);
AppError nul_in_path_error();
// True when the text holds a NUL byte.
bool holds_nul(std::string_view text);
// True when a path argument's value (a string, or an array of them) holds a NUL byte.
bool value_holds_nul(const Json& v);

// The refusal of an argument: invalid argument "KEY" of command "COMMAND": PROBLEM.
AppError argument_error(std::string_view command, std::string_view key, std::string_view problem);

// Argument KEY of a command's arguments object. A missing key is "not given" for optional
// types and a refusal otherwise.
template <class T>
Result<T> decode_arg(const Json& arguments, std::string_view key, std::string_view command) {
  const Json* value = nullptr;
  if (arguments.is_object()) {
    auto it = arguments.find(key);
    if (it != arguments.end()) value = &*it;
  }
  if (value == nullptr) {
    if constexpr (is_optional_v<T>) return T{};
    return fail(argument_error(command, key, "missing required key"));
  }
  auto d = Decoder<T>::decode(*value);
  if (!d) return fail(argument_error(command, key, d.error()));
  if (is_path_key(key) && value_holds_nul(*value)) return fail(nul_in_path_error());
  return std::move(*d);
}

}  // namespace sorvik::args
