// UTF-8 decoding and encoding: the one place that reads and writes code points by hand.
// A byte that does not begin a well-formed sequence (stray continuation byte, truncated or
// overlong sequence, encoded surrogate, value above U+10FFFF) counts as one bad byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sorvik::text {

inline constexpr char32_t kReplacement = 0xFFFD;
inline constexpr char32_t kBadByte = 0x110000;  // not a code point: marks a bad byte

// Decodes the code point at s[i] and advances i past it; a bad byte gives kBadByte and
// consumes only itself.
inline char32_t decode_utf8(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kBadByte;
  }
  if (s.size() - i < len) {
    ++i;
    return kBadByte;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kBadByte;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kBadByte;
  }
  i += len;
  return cp;
}

// The code point at s[i], a bad byte read as U+FFFD; advances i past it.
inline char32_t next_code_point(std::string_view s, std::size_t& i) {
  const char32_t c = decode_utf8(s, i);
  return c == kBadByte ? kReplacement : c;
}

// Appends the UTF-8 form of a code point.
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (cp >> 12)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {static_cast<char>(0xF0 | (cp >> 18)),
                       static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

// The number of code points, a bad byte counting as one (as next_code_point reads it).
inline std::size_t code_point_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) decode_utf8(s, i);
  return n;
}

// The text with every bad byte replaced by U+FFFD.
inline std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) append_utf8(out, next_code_point(s, i));
  return out;
}

// True when every byte belongs to a well-formed sequence.
inline bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (decode_utf8(s, i) == kBadByte) return false;
  }
  return true;
}

}  // namespace sorvik::text
