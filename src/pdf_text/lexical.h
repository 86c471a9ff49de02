// The lexical rules that content streams and CMaps share: white space, delimiters, and the
// two string forms. One home, so both readers decode strings alike.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sorvik::pdf_text {

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\0'; }

inline bool is_delim(char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' ||
         c == '/' || c == '%';
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class StringRead { Ok, Unterminated, BadDigit };

// Reads a literal string whose "(" is at d[p]; on success p is past its ")". Escapes, octal
// codes, line continuations and balanced parentheses follow the usual rules.
inline StringRead read_literal_string(std::string_view d, std::size_t& p, std::string& out) {
  ++p;
  int nest = 1;
  while (p < d.size()) {
    const char c = d[p++];
    if (c == '\\') {
      if (p >= d.size()) break;
      const char e = d[p++];
      switch (e) {
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case '\r':
          if (p < d.size() && d[p] == '\n') ++p;
          break;
        case '\n': break;
        default:
          if (e >= '0' && e <= '7') {
            int v = e - '0';
            for (int k = 0; k < 2 && p < d.size() && d[p] >= '0' && d[p] <= '7'; ++k) v = v * 8 + (d[p++] - '0');
            out.push_back(static_cast<char>(v & 0xFF));
          } else {
            out.push_back(e);
          }
      }
      continue;
    }
    if (c == '(') ++nest;
    if (c == ')' && --nest == 0) return StringRead::Ok;
    out.push_back(c);
  }
  return StringRead::Unterminated;
}

// Reads a hexadecimal string whose "<" is at d[p]; on success p is past its ">". White space
// is skipped and an odd last digit counts as followed by 0.
inline StringRead read_hex_string(std::string_view d, std::size_t& p, std::string& out) {
  ++p;
  int hi = -1;
  while (p < d.size() && d[p] != '>') {
    const char c = d[p++];
    if (is_space(c)) continue;
    const int v = hex_value(c);
    if (v < 0) return StringRead::BadDigit;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  if (p >= d.size()) return StringRead::Unterminated;
  ++p;
  if (hi >= 0) out.push_back(static_cast<char>(hi * 16));
  return StringRead::Ok;
}

}  // namespace sorvik::pdf_text
