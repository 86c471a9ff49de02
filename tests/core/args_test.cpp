// The argument decoder: each type rule and the exact wording of its refusals.
#include <gtest/gtest.h>

#include "core/args.h"
#include "core/language.h"

namespace sorvik {

// A small record as commands take them: a required integer and an optional text.
struct Point {
  // Required: a record without x is refused, so this default does not show up in a decoded Point.
  std::int64_t x = 0;
  // Stays empty both when the key is absent and when its value is null.
  std::optional<std::string> label;
};

// Has to stand outside the unnamed namespace below, because a specialisation must be declared in a
// namespace that encloses its template. It also has to come before the first use of
// decode_arg<Point>.
template <>
struct args::Decoder<Point> {
  static Decoded<Point> decode(const Json& v) {
    // The fields are decoded in order and the first refusal is returned, so a record with two bad
    // fields names only x. A value that is no object is refused here as well.
    auto x = record_field<std::int64_t>(v, "x");
    if (!x) return std::unexpected(x.error());
    auto label = record_field<std::optional<std::string>>(v, "label");
    if (!label) return std::unexpected(label.error());
    return Point{*x, *label};
  }
};

namespace {

using Json = nlohmann::json;

// Decodes {"k": <value text>} (or {} when value is empty) as T; "" when accepted, else the
// refusal text.
template <class T>
std::string refusal(std::string_view value) {
  // The value is pasted in as JSON text, so a string must bring its own quotes, and 1.0 reaches
  // the decoder as a floating-point number while 5 arrives as an integer.
  Json args = value.empty() ? Json::object() : Json::parse("{\"k\": " + std::string(value) + "}");
  auto r = args::decode_arg<T>(args, "k", "cmd");
  return r ? "" : r.error().text();
}

// Holds the key and command that refusal() passes to decode_arg; the three must change together.
constexpr std::string_view kPrefix = "invalid argument \"k\" of command \"cmd\": ";

struct Case {
  std::string_view value;
  std::string_view problem;  // empty: accepted
};

template <class T>
void check(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    // The whole message is compared, prefix included, so a change in wording fails the test even
    // if the value is still refused.
    std::string want = c.problem.empty() ? "" : std::string(kPrefix) + std::string(c.problem);
    EXPECT_EQ(refusal<T>(c.value), want) << "value: " << c.value;
  }
}

TEST(Args, TextAndBoolean) {
  // Null is a type error for a required text, which keeps it apart from an absent key. Only
  // optional arguments treat the two alike.
  check<std::string>({{R"("a")", ""},
                      {"", "missing required key"},
                      {"5", "expected a string, got number"},
                      {"null", "expected a string, got null"},
                      {"[]", "expected a string, got array"}});
  // Nothing is converted: neither 0 nor the text "true" passes for a boolean.
  check<bool>({{"true", ""}, {R"("true")", "expected a boolean, got string"}, {"0", "expected a boolean, got number"}});
}

TEST(Args, IntegersAreWholeAndInRange) {
  // The limits are tried on both sides: 9223372036854775807 is the largest signed 64-bit value,
  // and one more is refused. A number written with a fraction is refused even if it is whole, like
  // 1.0. For 1e300 the range is reported instead, and the message shows the number as formatted
  // anew, 1e+300.
  check<std::int64_t>({{"5", ""},
                       {"-5", ""},
                       {"9223372036854775807", ""},
                       {"-9223372036854775808", ""},
                       {"9223372036854775808", "9223372036854775808 is out of range for signed 64-bit integer"},
                       {"1.5", "expected an integer, got 1.5"},
                       {"1.0", "expected an integer, got 1.0"},
                       {"1e300", "1e+300 is out of range for signed 64-bit integer"},
                       {R"("5")", "expected an integer, got string"},
                       {"", "missing required key"}});
  // A negative number must be refused and not wrapped round: -1 would otherwise become 4294967295,
  // which is a valid value.
  check<std::uint32_t>({{"0", ""},
                        {"4294967295", ""},
                        {"4294967296", "4294967296 is out of range for unsigned 32-bit integer"},
                        {"-1", "-1 is out of range for unsigned 32-bit integer"}});
  check<std::int32_t>({{"-2147483648", ""},
                       {"2147483647", ""},
                       {"2147483648", "2147483648 is out of range for signed 32-bit integer"},
                       {"-2147483649", "-2147483649 is out of range for signed 32-bit integer"}});
}

TEST(Args, DecodedValuesAreExact) {
  Json a = Json::parse(R"({"i": -9223372036854775808, "u": 4294967295, "n": 3, "f": 1.5})");
  EXPECT_EQ(*args::decode_arg<std::int64_t>(a, "i", "c"), INT64_MIN);
  EXPECT_EQ(*args::decode_arg<std::uint32_t>(a, "u", "c"), 4294967295u);
  // An integer in the JSON is accepted where a floating-point number is wanted, though not the
  // other way round.
  EXPECT_EQ(*args::decode_arg<double>(a, "n", "c"), 3.0);
  EXPECT_EQ(*args::decode_arg<double>(a, "f", "c"), 1.5);
}

TEST(Args, NumberTakesAnyNumber) {
  // 18446744073709551615 is 2^64 - 1, which a double cannot hold exactly. It is accepted all the
  // same, so large integers may lose their last digits.
  check<double>({{"1", ""}, {"-2.5e3", ""}, {"18446744073709551615", ""}, {"true", "expected a number, got boolean"}});
}

TEST(Args, OptionalTreatsNullAndAbsenceAlike) {
  Json args = Json::parse(R"({"n": null, "s": "x", "bad": 5})");
  EXPECT_EQ(*args::decode_arg<std::optional<std::string>>(args, "n", "c"), std::nullopt);
  EXPECT_EQ(*args::decode_arg<std::optional<std::string>>(args, "absent", "c"), std::nullopt);
  EXPECT_EQ(*args::decode_arg<std::optional<std::string>>(args, "s", "c"), "x");
  // Being optional does not loosen the type: a value that is present must still be a string, and
  // the message is the one for plain text.
  check<std::optional<std::string>>({{"5", "expected a string, got number"}});
}

TEST(Args, ListsNameTheRefusedElement) {
  // Elements are counted from 0, so "element 1" is the second one. An empty list is accepted.
  check<std::vector<std::string>>({{R"(["a", "b"])", ""},
                                   {"[]", ""},
                                   {R"(["a", 1])", "element 1: expected a string, got number"},
                                   {R"("a")", "expected an array, got string"}});
  check<std::vector<std::int64_t>>({{"[1, -2]", ""}, {"[1, 2.5]", "element 1: expected an integer, got 2.5"}});
}

TEST(Args, RecordsNameTheRefusedField) {
  // Keys the record does not know, such as "extra", are ignored. The messages nest: the field's
  // name comes first, then the refusal of its own type.
  check<Point>({{R"({"x": 1})", ""},
                {R"({"x": 1, "label": null, "extra": true})", ""},
                {"{}", "field \"x\": missing"},
                {R"({"x": "a"})", "field \"x\": expected an integer, got string"},
                {R"({"x": 1, "label": 2})", "field \"label\": expected a string, got number"},
                {"3", "expected an object, got number"}});
  Json args = Json::parse(R"({"k": {"x": 4, "label": "p"}})");
  auto p = args::decode_arg<Point>(args, "k", "cmd");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->x, 4);
  EXPECT_EQ(p->label, "p");
}

TEST(Args, NonObjectArgumentsHaveNoKeys) {
  // Arguments that are not an object at all are reported as a missing key, not as a wrong type.
  auto r = args::decode_arg<std::string>(Json(nullptr), "path", "add_folder");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid argument \"path\" of command \"add_folder\": missing required key");
}

TEST(Args, PathArgumentsRefuseANulByte) {
  const auto language = exchange_ui_language(1);  // English texts
  struct PathCase {
    std::string key;
    Json value;
    bool refused;
  };
  // The length is given because a string built from the bare literal would end at the NUL. The
  // four bytes are '/', 'a', NUL and 'b'.
  const std::string nul("/a\0b", 4);
  // The key's name decides whether the check applies, for single texts and for lists alike: the
  // same text is refused under "path" and accepted under "query".
  const std::vector<PathCase> cases = {
      {"path", nul, true},
      {"paths", Json::array({"/ok", nul}), true},
      {"folders", Json::array({nul}), true},
      {"path", "/a/\xEF\x9F\x87", false},  // an escaped byte is an ordinary character
      {"query", nul, false},                 // not a path: the text is the command's own business
  };
  for (const auto& c : cases) {
    const Json arguments = {{c.key, c.value}};
    std::string got;
    if (c.value.is_array()) {
      auto r = args::decode_arg<std::vector<std::string>>(arguments, c.key, "cmd");
      got = r ? "" : r.error().text();
    } else {
      auto r = args::decode_arg<std::string>(arguments, c.key, "cmd");
      got = r ? "" : r.error().text();
    }
    // This refusal is a complete sentence in the UI language, without the "invalid argument"
    // prefix of the others.
    EXPECT_EQ(got, c.refused ? "The path contains a NUL character" : "") << c.key;
  }
  // Puts back the language that the exchange above returned. The checks in the loop do not leave
  // the test on failure, so this line is still reached.
  exchange_ui_language(language);
}

}  // namespace
}  // namespace sorvik
