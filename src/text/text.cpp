// Case folding, NFC and the name and content n-grams, on ICU. These run for every name of a
// scanned volume and every indexed document, so pure ASCII skips ICU entirely and the working
// buffers are kept per thread instead of being allocated per call.
#include "text/text.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>

#include <cstdint>
#include <cstring>

namespace sorvik::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kBad = 0x110000;  // not a code point: marks a bad byte

// Decodes the code point at s[i] and advances i past it. A byte that does not begin a
// well-formed sequence gives kBad and consumes only itself.
char32_t decode(std::string_view s, std::size_t& i) {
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
    return kBad;
  }
  if (s.size() - i < len) {
    ++i;
    return kBad;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kBad;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kBad;
  }
  i += len;
  return cp;
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
  const char32_t c = decode(s, i);
  return c == kBad ? kReplacement : c;
}

void append_utf8(std::string& out, char32_t cp) {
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

// The bytes of s with every bad byte replaced by U+FFFD, or s itself when it is well-formed.
// The replacement is built in `scratch`, which the result then views.
std::string_view well_formed(std::string_view s, std::string& scratch) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t at = i;
    if (decode(s, i) == kBad) {
      i = at;
      break;
    }
  }
  if (i == s.size()) return s;
  scratch.assign(s.substr(0, i));
  while (i < s.size()) append_utf8(scratch, next_code_point(s, i));
  return scratch;
}

// Appends the NFC form of non-ASCII text to out.
void append_nfc(std::string_view s, std::string& out) {
  thread_local std::string scratch;
  const std::string_view src = well_formed(s, scratch);
  UErrorCode ec = U_ZERO_ERROR;
  const icu::Normalizer2* norm = icu::Normalizer2::getNFCInstance(ec);
  if (U_FAILURE(ec)) {  // ICU data missing: nothing sensible to do but keep the text.
    out.append(src);
    return;
  }
  const icu::StringPiece piece(src.data(), static_cast<int32_t>(src.size()));
  if (norm->isNormalizedUTF8(piece, ec) && U_SUCCESS(ec)) {
    out.append(src);
    return;
  }
  ec = U_ZERO_ERROR;
  icu::StringByteSink<std::string> sink(&out);
  norm->normalizeUTF8(0, piece, sink, nullptr, ec);
}

enum class Kind : std::uint8_t { Other, RunSet, AsciiAlnum };

bool in_run_set(char32_t c) {
  return (c >= 0xAC00 && c <= 0xD7A3)     // Hangul syllables
         || (c >= 0x3130 && c <= 0x318E)  // Hangul compatibility jamo
         || (c >= 0x4E00 && c <= 0x9FFF)  // CJK unified ideographs
         || (c >= 0x3400 && c <= 0x4DBF)  // CJK extension A
         || (c >= 0x3040 && c <= 0x30FF);  // Hiragana and Katakana
}

bool is_ascii_alnum(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Shared walk of both n-gram functions; `with_ascii` makes ASCII letters and digits runs too.
std::string ngrams(std::string_view s, bool with_ascii) {
  thread_local std::string normalized;
  thread_local std::u32string run;
  std::string_view t = s;
  if (!is_ascii(s)) {
    normalized.clear();
    append_nfc(s, normalized);
    t = normalized;
  } else if (!with_ascii) {
    return {};  // nothing of the run set can be in ASCII
  }
  std::string out;
  if (with_ascii) out.reserve(t.size() * 3);
  run.clear();
  Kind prev = Kind::Other;
  for (std::size_t i = 0; i < t.size();) {
    char32_t c = next_code_point(t, i);
    Kind kind = Kind::Other;
    if (in_run_set(c)) {
      kind = Kind::RunSet;
    } else if (with_ascii && is_ascii_alnum(c)) {
      kind = Kind::AsciiAlnum;
      if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    }
    if (kind == Kind::Other || (!run.empty() && kind != prev)) emit_ngrams(run, out);
    if (kind != Kind::Other) run.push_back(c);
    prev = kind;
  }
  emit_ngrams(run, out);
  return out;
}

}  // namespace

bool is_ascii(std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (w & 0x8080808080808080ULL) return false;
  }
  for (; n > 0; ++p, --n) {
    if (static_cast<unsigned char>(*p) >= 0x80) return false;
  }
  return true;
}

std::string nfc(std::string_view s) {
  if (is_ascii(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  append_nfc(s, out);
  return out;
}

std::string fold_text(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return out;
  }
  thread_local std::string normalized;
  normalized.clear();
  append_nfc(s, normalized);
  std::string out;
  out.reserve(normalized.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode ec = U_ZERO_ERROR;
  // The root locale "" (never the process default, which could be Turkish or Lithuanian).
  icu::CaseMap::utf8ToLower("", 0,
                            icu::StringPiece(normalized.data(),
                                             static_cast<int32_t>(normalized.size())),
                            sink, nullptr, ec);
  if (U_FAILURE(ec)) return normalized;
  return out;
}

void emit_ngrams(std::u32string& run, std::string& out) {
  if (run.empty()) return;
  if (!out.empty()) out.push_back(' ');
  if (run.size() == 1) {
    append_utf8(out, run[0]);
  } else {
    append_utf8(out, run[0]);
    append_utf8(out, run[1]);
    for (std::size_t i = 2; i < run.size(); ++i) {
      out.push_back(' ');
      append_utf8(out, run[i - 1]);
      append_utf8(out, run[i]);
    }
  }
  run.clear();
}

std::string name_ngrams(std::string_view s) { return ngrams(s, true); }

std::string cjk_bigrams(std::string_view s) { return ngrams(s, false); }

}  // namespace sorvik::text
