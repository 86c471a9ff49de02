// Exclusion matching: folder keys compared as key prefixes ending at a separator, name
// patterns with '*' and '?' tested on each component below the walk's root.
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <string>
#include <vector>

#include "excludes/excludes.h"
#include "paths/paths.h"
#include "text/text.h"

namespace sorvik::excludes {

namespace {

// Decodes to code points so that a "?" consumes a whole character, not one byte of it.
// U8_NEXT_OR_FFFD moves i on by itself, so the loop has no step of its own; ill-formed bytes
// become U+FFFD.
std::u32string to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    UChar32 c = 0;
    U8_NEXT_OR_FFFD(reinterpret_cast<const std::uint8_t*>(s.data()), i, static_cast<std::int64_t>(s.size()), c);
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

// Walks pattern and name together and, on a mismatch, goes back only to the last star recorded, so
// no recursion is needed. "*ab" on "aab": the star first takes nothing, "a" matches, "b" fails
// against the second "a"; the star then takes one character and "ab" matches the rest.
template <class Char>
bool match_chars(std::basic_string_view<Char> p, std::basic_string_view<Char> t) {
  std::size_t i = 0, j = 0;
  std::size_t star = std::basic_string_view<Char>::npos, mark = 0;
  while (j < t.size()) {
    if (i < p.size() && (p[i] == Char('?') || p[i] == t[j])) {
      ++i;
      ++j;
    } else if (i < p.size() && p[i] == Char('*')) {
      star = i++;
      mark = j;
    } else if (star != std::basic_string_view<Char>::npos) {
      j = ++mark;
      i = star + 1;
    } else {
      return false;
    }
  }
  while (i < p.size() && p[i] == Char('*')) ++i;
  // A name that is used up matches only if nothing but stars was left: "a*" matches "a", "a?" does
  // not.
  return i == p.size();
}

// The non-empty components of a path with "." components left out.
std::vector<std::string_view> real_components(std::string_view p) {
  std::vector<std::string_view> out;
  for (auto c : paths::components(p)) {
    if (c != ".") out.push_back(c);
  }
  return out;
}

}  // namespace

std::string lower_case(std::string_view text) {
  if (text::is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  UErrorCode err = U_ZERO_ERROR;
  int32_t len16 = 0;
  // UTF-16 never needs more units than UTF-8 has bytes; the extra one is for the terminator.
  std::u16string src(text.size() + 1, u'\0');
  u_strFromUTF8WithSub(src.data(), static_cast<int32_t>(src.size()), &len16, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return std::string(text);
  src.resize(static_cast<std::size_t>(len16));
  // Lower-casing can lengthen text: U+0130 becomes "i" and U+0307, two units for one. The empty
  // locale below is the root one, so the result does not depend on the user's language.
  std::u16string lowered(src.size() * 3 + 1, u'\0');
  err = U_ZERO_ERROR;
  const int32_t n = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), src.data(),
                                 static_cast<int32_t>(src.size()), "", &err);
  if (U_FAILURE(err)) return std::string(text);
  lowered.resize(static_cast<std::size_t>(n));
  std::string out(lowered.size() * 3 + 1, '\0');
  int32_t len8 = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &len8, lowered.data(), static_cast<int32_t>(lowered.size()),
              &err);
  if (U_FAILURE(err)) return std::string(text);
  out.resize(static_cast<std::size_t>(len8));
  return out;
}

std::string exclusion_key(std::string_view path) {
  while (!path.empty() && paths::is_separator(path.back())) path.remove_suffix(1);
  // fold_text is NFC followed by the full lower-case mapping.
  return text::fold_text(path);
}

bool wildcard_match(std::string_view pattern_key, std::string_view lowered_name) {
  // Bytes equal characters only when both sides are ASCII. "?.txt" against "é.txt" is decoded
  // first, since "é" has at least two bytes.
  if (text::is_ascii(pattern_key) && text::is_ascii(lowered_name)) return match_chars(pattern_key, lowered_name);
  const std::u32string p = to_u32(pattern_key);
  const std::u32string t = to_u32(lowered_name);
  return match_chars(std::u32string_view(p), std::u32string_view(t));
}

bool is_excluded(const ExcludeRules& rules, std::string_view root, std::string_view path) {
  if (!rules.folder_keys.empty()) {
    const std::string key = exclusion_key(path);
    for (const auto& k : rules.folder_keys) {
      // The key must end at the path's end or at a separator: "/data" covers "/data" and "/data/x"
      // but not "/database".
      if (key.starts_with(k) && (key.size() == k.size() || paths::is_separator(key[k.size()]))) return true;
    }
  }
  if (rules.patterns_lower.empty()) return false;
  const auto root_parts = real_components(root);
  const auto path_parts = real_components(path);
  // Only below the root, whose components must lead the path's exactly.
  if (paths::is_absolute(root) != paths::is_absolute(path) || path_parts.size() <= root_parts.size()) return false;
  // The size test above keeps path_parts[i] in range. Names compare byte for byte here, unlike the
  // folder keys, so under the root "/Data" no pattern applies to "/data/x".
  for (std::size_t i = 0; i < root_parts.size(); ++i) {
    if (root_parts[i] != path_parts[i]) return false;
  }
  // Folders count as well as the last name: with root "/home/u", the pattern "build" excludes
  // "/home/u/build/a.txt", while "home" excludes nothing there.
  for (std::size_t i = root_parts.size(); i < path_parts.size(); ++i) {
    const std::string name = lower_case(path_parts[i]);
    for (const auto& pattern : rules.patterns_lower) {
      if (wildcard_match(pattern, name)) return true;
    }
  }
  return false;
}

}  // namespace sorvik::excludes
