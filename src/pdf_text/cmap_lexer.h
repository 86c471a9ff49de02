// Tokens of the CMap syntax (ToUnicode streams and embedded CMaps): integers, strings as the
// bytes they spell, arrays, bare words, and the rest passed over by the readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvik::pdf_text {

struct CmapToken {
  enum class Kind : std::uint8_t { Integer, String, Array, Literal, Other };
  Kind kind = Kind::Other;
  std::int64_t integer = 0;
  std::string bytes;               // String: its bytes; Literal: the word
  std::vector<CmapToken> items;    // Array
};

// The tokens of a CMap, or nullopt (with a reason) for bytes that are not CMap syntax.
std::optional<std::vector<CmapToken>> tokenize_cmap(std::string_view data, std::string* error);

}  // namespace sorvik::pdf_text
