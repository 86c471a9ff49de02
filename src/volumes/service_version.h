// The version of the service protocol this build speaks, and the rule that compares versions.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace sorvik::volumes {

inline constexpr std::string_view SERVICE_PROTOCOL_VERSION = "9.34.4";

// "9.34.4" -> {9, 34, 4}; none when any part is not a decimal number.
inline std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text) {
  std::vector<std::uint64_t> parts;
  for (;;) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || ec != std::errc() || ptr != part.data() + part.size()) return std::nullopt;
    parts.push_back(value);
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// True when `other` is newer than `base`: compared part by part as numbers, a longer list
// winning when the shared parts are equal; when either does not parse, true when they differ.
inline bool version_is_newer(std::string_view base, std::string_view other) {
  const auto a = parse_version(base);
  const auto b = parse_version(other);
  if (!a || !b) return base != other;
  for (std::size_t i = 0; i < a->size() && i < b->size(); ++i) {
    if ((*a)[i] != (*b)[i]) return (*b)[i] > (*a)[i];
  }
  return b->size() > a->size();
}

}  // namespace sorvik::volumes
