// Case folding, NFC and the name and content n-grams, on ICU. These run for every name of a
// scanned volume and every indexed document, so pure ASCII skips ICU entirely and the working
// buffers are kept per thread instead of being allocated per call.
#include "text/text.h"
#include "text/utf8.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>

#include <cstdint>
#include <cstring>

namespace sorvik::text {
namespace {

// The bytes of s with every bad byte replaced by U+FFFD, or s itself when it is well-formed.
// The replacement is built in `scratch`, which the result then views.
std::string_view well_formed(std::string_view s, std::string& scratch) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t at = i;
    if (decode_utf8(s, i) == kBadByte) {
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

std::string into_nfc(std::string s) {
  if (is_ascii(s)) return s;
  return nfc(s);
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

bool is_white_space(char32_t c) {
  if (c == 0x20 || (c >= 0x09 && c <= 0x0D)) return true;
  if (c < 0x80) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t j = start;
    if (!is_white_space(decode_utf8(s, j))) break;
    start = j;
  }
  std::size_t end = start;
  for (std::size_t i = start; i < s.size();) {
    if (!is_white_space(decode_utf8(s, i))) end = i;
  }
  return s.substr(start, end - start);
}

}  // namespace sorvik::text
