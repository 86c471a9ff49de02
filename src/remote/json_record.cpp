// Strict JSON reading for the NAS client: the duplicate-keeping parse and the record readers.
#include "remote/json_record.h"

#include <limits>
#include <set>

#include <fmt/format.h>

namespace sorvik::remote {
namespace {

using DomParser = nlohmann::detail::json_sax_dom_parser<Json>;

// Builds the value like the library's own parser, renaming the repeats of a member name, and
// stops at the first entry past a bound, before that entry is built.
class DuplicateKeepingSax {
 public:
  // With false as its second argument the library's builder does not throw on an error. A callback
  // that returns false ends the parse, which is how a bound stops it.
  DuplicateKeepingSax(Json& root, const JsonBounds& bounds) : dom_(root, false), bounds_(bounds) {}

  bool null() { return counted() && dom_.null(); }
  bool boolean(bool v) { return counted() && dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return counted() && dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return counted() && dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return counted() && dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return counted() && dom_.string(v); }
  bool binary(Json::binary_t& v) { return counted() && dom_.binary(v); }
  bool start_object(std::size_t n) {
    // counted runs before opened, so the new object counts as an entry of the array around it and
    // not as an entry of itself.
    if (!counted() || !opened(false)) return false;
    keys_.emplace_back();
    return dom_.start_object(n);
  }
  bool key(Json::string_t& name) {
    if (!entry()) return false;
    // keys_ has one set of names for each open object. A repeated name is stored under the renamed
    // key, so {"id":1,"id":2} keeps both values; a third "id" would overwrite the second, but the
    // sign of a repeat stays.
    if (!keys_.empty() && !keys_.back().insert(name).second) {
      Json::string_t renamed = duplicate_key(name);
      return dom_.key(renamed);
    }
    return dom_.key(name);
  }
  bool end_object() {
    if (!keys_.empty()) keys_.pop_back();
    open_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return counted() && opened(true) && dom_.start_array(n); }
  bool end_array() {
    open_.pop_back();
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    error_ = ex.what();
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  struct Open {
    bool is_array = false;
    std::size_t entries = 0;
  };

  // One more value: within the document's bound, and an entry of the array it is in.
  bool counted() {
    // Arrays and objects count as values as well: [1,{"a":2}] makes four, namely the array, 1, the
    // object and 2. Members of an object are counted as entries by key, so only array elements go
    // to entry from here.
    if (++values_ > bounds_.max_values) return refuse(fmt::format("more than {} values", bounds_.max_values));
    if (!open_.empty() && open_.back().is_array) return entry();
    return true;
  }
  // One more entry of the innermost array or object.
  bool entry() {
    if (open_.empty()) return true;
    // Size 1 means that only the outermost array or object is open. Exactly limit entries pass;
    // the next one is refused.
    const std::size_t limit = open_.size() == 1 ? bounds_.max_top : bounds_.max_inner;
    if (++open_.back().entries > limit) return refuse(fmt::format("a list or map of more than {} entries", limit));
    return true;
  }
  // A new array or object: within the nesting bound; its entries are counted from now on.
  bool opened(bool is_array) {
    // Tested before the push, so max_depth containers may be open at once: with a bound of 2,
    // [[1]] passes and [[[1]]] is refused.
    if (open_.size() >= bounds_.max_depth) return refuse(fmt::format("nesting deeper than {}", bounds_.max_depth));
    open_.push_back(Open{is_array, 0});
    return true;
  }
  bool refuse(std::string why) {
    error_ = "the reply holds " + std::move(why);
    return false;
  }

  DomParser dom_;
  JsonBounds bounds_;
  std::vector<std::set<std::string>> keys_;
  std::vector<Open> open_;  // the arrays and objects being built, outermost first
  std::size_t values_ = 0;
  std::string error_;
};

std::string kind_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string: return fmt::format("string {}", v.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& v, std::string_view expected, std::string_view field) {
  return fmt::format("invalid type: {}, expected {} for field `{}`", kind_of(v), expected, field);
}

std::string missing(std::string_view field) { return fmt::format("missing field `{}`", field); }

}  // namespace

std::string duplicate_key(std::string_view name) {
  // The byte 0xFF occurs in no valid UTF-8 text, and the parser refuses text that is not valid
  // UTF-8, so a renamed key cannot collide with a name from the reply.
  std::string key = "\xFF";
  key += name;
  return key;
}

// The result is a view into key and must not outlive it.
std::optional<std::string_view> duplicated_name(std::string_view key) {
  if (key.empty() || key.front() != '\xFF') return std::nullopt;
  return key.substr(1);
}

Read<Json> parse_json(std::string_view text, const JsonBounds& bounds) {
  Json root;
  DuplicateKeepingSax sax(root, bounds);
  // The final true asks for strict parsing: anything but whitespace after the value is an error.
  const bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  if (!ok) return std::unexpected(sax.error().empty() ? std::string("invalid JSON") : sax.error());
  return root;
}

// Gives one pointer per field, in the order of fields, null for an absent optional one. The
// pointers lead into value, which must outlive them unchanged. Members that no field names are
// ignored, and a JSON null counts as present.
Read<std::vector<const Json*>> read_record(const Json& value, std::string_view record,
                                           std::span<const FieldSpec> fields) {
  std::vector<const Json*> out(fields.size(), nullptr);
  if (value.is_array()) {
    std::size_t required = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // Ends as the position after the last required field, so only trailing optional fields may
      // be left out of an array: with required, optional, required it is 3; with required,
      // optional, optional it is 1.
      if (fields[i].required) required = i + 1;
    }
    if (value.size() < required) {
      return std::unexpected(
          fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), record, fields.size()));
    }
    if (value.size() > fields.size()) {
      return std::unexpected(
          fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), record, fields.size()));
    }
    for (std::size_t i = 0; i < value.size(); ++i) out[i] = &value[i];
    return out;
  }
  if (!value.is_object())
    return std::unexpected(fmt::format("invalid type: {}, expected struct {}", kind_of(value), record));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto& name = fields[i].name;
    // Tested before the lookup, which would find the first value and hide the repeat.
    if (value.contains(duplicate_key(name))) return std::unexpected(fmt::format("duplicate field `{}`", name));
    auto it = value.find(name);
    if (it == value.end()) {
      if (fields[i].required) return std::unexpected(missing(name));
      continue;
    }
    out[i] = &*it;
  }
  return out;
}

Read<std::string> read_string(const Json* v, std::string_view field) {
  if (v == nullptr) return std::unexpected(missing(field));
  if (!v->is_string()) return std::unexpected(invalid_type(*v, "a string", field));
  return v->get<std::string>();
}

Read<std::int64_t> read_i64(const Json* v, std::string_view field) {
  if (v == nullptr) return std::unexpected(missing(field));
  // is_number_integer is true for unsigned values too, hence the second test. The library's parser
  // stores integers without a minus sign as unsigned, so a plain 5 takes the branch below.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    // 9223372036854775807 passes and 9223372036854775808 is refused; the cast would turn the
    // latter into a negative number.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64 for field `{}`", u, field));
    }
    return static_cast<std::int64_t>(u);
  }
  return std::unexpected(invalid_type(*v, "i64", field));
}

Read<std::uint64_t> read_u64(const Json* v, std::string_view field) {
  if (v == nullptr) return std::unexpected(missing(field));
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // Reached only by signed integers, so -1 gets the message about its value and not the one about
  // its type.
  if (v->is_number_integer()) {
    return std::unexpected(
        fmt::format("invalid value: integer `{}`, expected u64 for field `{}`", v->get<std::int64_t>(), field));
  }
  return std::unexpected(invalid_type(*v, "u64", field));
}

Read<double> read_f64(const Json* v, std::string_view field) {
  if (v == nullptr) return std::unexpected(missing(field));
  // Integers are accepted too, so 3 reads as 3.0; above 2^53 the conversion may round.
  if (v->is_number()) return v->get<double>();
  return std::unexpected(invalid_type(*v, "f64", field));
}

Read<bool> read_bool(const Json* v, std::string_view field) {
  if (v == nullptr) return std::unexpected(missing(field));
  if (v->is_boolean()) return v->get<bool>();
  return std::unexpected(invalid_type(*v, "a boolean", field));
}

Read<std::vector<std::string>> read_strings(const Json* v, std::string_view field) {
  if (v == nullptr) return std::unexpected(missing(field));
  if (!v->is_array()) return std::unexpected(invalid_type(*v, "a sequence", field));
  std::vector<std::string> out;
  for (const auto& item : *v) {
    // One entry of another kind fails the whole list; an empty array gives an empty list.
    if (!item.is_string()) return std::unexpected(invalid_type(item, "a string", field));
    out.push_back(item.get<std::string>());
  }
  return out;
}

AppError json_read_error(std::string_view message) {
  return AppError::msg(fmt::format("io: Failed to read JSON: {}", message));
}

}  // namespace sorvik::remote
