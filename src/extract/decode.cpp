// Plain-text decoding: the WHATWG UTF-8, UTF-16 and EUC-KR decoders and the file rules built
// on them. The EUC-KR index is built once from the system's code page 949 converter.
#include "extract/decode.h"

#include <iconv.h>

#include <array>
#include <cstdint>
#include <memory>

#include "text/utf8.h"

namespace sorvik::extract {

namespace {

using text::append_utf8;
using text::kReplacement;



// WHATWG index-euc-kr: pointer = (lead - 0x81) * 190 + (trail - 0x41); 0 = no code point.
constexpr std::size_t kEucKrPointers = 126 * 190;
using EucKrIndex = std::array<char16_t, kEucKrPointers>;

// Tries each lead and trail pair on its own through the converter and stores the result under its
// pointer. If the converter cannot be opened the table stays all zero, so decode_euc_kr then
// treats every two-byte pair as malformed.
std::unique_ptr<EucKrIndex> build_euc_kr_index() {
  auto index = std::make_unique<EucKrIndex>();
  index->fill(0);
  iconv_t cd = iconv_open("UTF-32LE", "CP949");
  if (cd == reinterpret_cast<iconv_t>(-1)) return index;
  for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
    for (unsigned trail = 0x41; trail <= 0xFE; ++trail) {
      char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
      unsigned char out[8] = {};
      char* in_p = in;
      char* out_p = reinterpret_cast<char*>(out);
      // Room for two UTF-32 units, so a pair that yields two code points shows up as out_left 0
      // instead of the 4 that a single one leaves.
      std::size_t in_left = 2, out_left = sizeof out;
      // Returns the converter to its initial state, so a pair that failed cannot affect the next
      // one.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      const std::size_t r = iconv(cd, &in_p, &in_left, &out_p, &out_left);
      // Exactly one code point from exactly both bytes; everything else is unmapped.
      if (r == static_cast<std::size_t>(-1) || in_left != 0 || out_left != sizeof out - 4) continue;
      const std::uint32_t cp = out[0] | (out[1] << 8) | (out[2] << 16) | (static_cast<std::uint32_t>(out[3]) << 24);
      // Entries are char16_t and 0 means unmapped, so only U+0080 to U+FFFF can be kept.
      if (cp < 0x80 || cp > 0xFFFF) continue;
      (*index)[(lead - 0x81) * 190 + (trail - 0x41)] = static_cast<char16_t>(cp);
    }
  }
  iconv_close(cd);
  return index;
}

// The static is initialised on the first call, once even when several threads arrive together;
// later calls only read the table.
const EucKrIndex& euc_kr_index() {
  static const std::unique_ptr<EucKrIndex> index = build_euc_kr_index();
  return *index;
}

// substr clamps to the length of s, so an input shorter than the prefix compares unequal and does
// not throw.
bool starts_with_bytes(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// Keeps the partial code point in cp and counts continuation bytes in seen until needed is
// reached. EA B0 80 gives cp 0x0A, then 0x2B0, then 0xAC00, which is appended. For E0 80 the
// second byte is below the lower bound 0xA0, so E0 is replaced, 80 is read again as a first byte,
// and it is replaced too: two U+FFFD.
Decoded decode_utf8(std::string_view bytes) {
  Decoded d;
  d.text.reserve(bytes.size());
  char32_t cp = 0;
  int needed = 0, seen = 0;
  unsigned lower = 0x80, upper = 0xBF;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned b = static_cast<unsigned char>(bytes[i]);
    if (needed == 0) {
      if (b <= 0x7F) {
        d.text.push_back(static_cast<char>(b));
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        cp = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        // The bounds apply to the next byte only. After E0, anything below A0 would be an overlong
        // form of a code point under U+0800; after ED, anything above 9F would be a surrogate.
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        cp = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        // After F0, a byte below 90 would be overlong for a code point under U+10000; after F4,
        // one above 8F would pass U+10FFFF.
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        cp = b & 0x07;
      } else {
        d.malformed = true;
        append_utf8(d.text, kReplacement);
      }
      continue;
    }
    if (b < lower || b > upper) {
      cp = 0;
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      d.malformed = true;
      append_utf8(d.text, kReplacement);
      --i;  // the byte starts over
      continue;
    }
    // Only the first continuation byte has a narrowed range, so the full one returns for the rest.
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    if (++seen == needed) {
      append_utf8(d.text, cp);
      cp = 0;
      needed = seen = 0;
    }
  }
  // Input that ends inside a sequence gets one U+FFFD for the whole unfinished tail.
  if (needed != 0) {
    d.malformed = true;
    append_utf8(d.text, kReplacement);
  }
  return d;
}

Decoded decode_utf16(std::string_view bytes, bool big_endian) {
  Decoded d;
  d.text.reserve(bytes.size());
  char16_t lead_surrogate = 0;
  std::size_t i = 0;
  // Stops before an incomplete unit, so an odd last byte leaves i below bytes.size() for the check
  // after the loop.
  for (; i + 1 < bytes.size(); i += 2) {
    const unsigned b0 = static_cast<unsigned char>(bytes[i]);
    const unsigned b1 = static_cast<unsigned char>(bytes[i + 1]);
    const char16_t unit = static_cast<char16_t>(big_endian ? (b0 << 8 | b1) : (b1 << 8 | b0));
    if (lead_surrogate != 0) {
      const char16_t lead = lead_surrogate;
      lead_surrogate = 0;
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        append_utf8(d.text, 0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      d.malformed = true;
      append_utf8(d.text, kReplacement);
      // the unit is read again below as a unit of its own
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead_surrogate = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      d.malformed = true;
      append_utf8(d.text, kReplacement);
    } else {
      append_utf8(d.text, unit);
    }
  }
  // A waiting lead surrogate and an odd last byte together still add a single U+FFFD.
  if (lead_surrogate != 0 || i < bytes.size()) {
    d.malformed = true;
    append_utf8(d.text, kReplacement);
  }
  return d;
}

Decoded decode_euc_kr(std::string_view bytes) {
  const EucKrIndex& index = euc_kr_index();
  Decoded d;
  // A two-byte character usually takes three bytes in UTF-8, hence half as much again.
  d.text.reserve(bytes.size() + bytes.size() / 2);
  unsigned lead = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned b = static_cast<unsigned char>(bytes[i]);
    if (lead != 0) {
      const unsigned l = lead;
      lead = 0;
      char16_t cp = 0;
      // B0 A1 gives (0xB0 - 0x81) * 190 + (0xA1 - 0x41) = 47 * 190 + 96 = 9026. A trail byte
      // outside 41..FE leaves cp at 0 and so counts as unmapped.
      if (b >= 0x41 && b <= 0xFE) cp = index[(l - 0x81) * 190 + (b - 0x41)];
      if (cp != 0) {
        append_utf8(d.text, cp);
        continue;
      }
      d.malformed = true;
      append_utf8(d.text, kReplacement);
      // Keeps, for example, a newline after a stray lead byte. A trail byte of 0x80 or above is
      // consumed together with its lead.
      if (b < 0x80) --i;  // an ASCII trail byte is read again on its own
      continue;
    }
    if (b < 0x80) {
      d.text.push_back(static_cast<char>(b));
    } else if (b >= 0x81 && b <= 0xFE) {
      lead = b;
    } else {
      d.malformed = true;
      append_utf8(d.text, kReplacement);
    }
  }
  if (lead != 0) {
    d.malformed = true;
    append_utf8(d.text, kReplacement);
  }
  return d;
}

Decoded decode_with_bom_sniffing(std::string_view bytes, Fallback fallback) {
  if (starts_with_bytes(bytes, "\xEF\xBB\xBF")) return decode_utf8(bytes.substr(3));
  if (starts_with_bytes(bytes, "\xFF\xFE")) return decode_utf16(bytes.substr(2), false);
  if (starts_with_bytes(bytes, "\xFE\xFF")) return decode_utf16(bytes.substr(2), true);
  return fallback == Fallback::EucKr ? decode_euc_kr(bytes) : decode_utf8(bytes);
}

// Strict attempts come first and the lenient one last, because the malformed flag is what tells
// the encodings apart.
std::string decode_plain_text(std::string_view bytes) {
  if (starts_with_bytes(bytes, "\xEF\xBB\xBF")) return decode_utf8(bytes.substr(3)).text;
  Decoded utf8 = decode_utf8(bytes);
  // Valid UTF-8 decodes to itself, so the input is copied as it stands.
  if (!utf8.malformed) return std::string(bytes);
  // FF and FE never occur in valid UTF-8, so a file with a UTF-16 mark always gets this far and is
  // sniffed here.
  Decoded euc_kr = decode_with_bom_sniffing(bytes, Fallback::EucKr);
  if (!euc_kr.malformed) return std::move(euc_kr.text);
  // A marked UTF-16 file with bad units is decoded as UTF-16 again, now keeping its replacements;
  // only unmarked input falls back to UTF-8.
  return decode_with_bom_sniffing(bytes, Fallback::Utf8).text;
}

}  // namespace sorvik::extract
