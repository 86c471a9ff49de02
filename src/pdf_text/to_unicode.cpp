// Reading ToUnicode CMaps into code-to-text maps.
#include "pdf_text/to_unicode.h"

#include <algorithm>
#include <vector>

#include "pdf_text/cmap_lexer.h"

namespace sorvik::pdf_text {

namespace {

using Kind = CmapToken::Kind;

// Codes that bfrange entries with a string destination may map in one CMap, four times a
// two-byte code space: ranges beyond it (overlapping or spanning wider codes, which no font
// needs) are passed over, so the map's memory is bounded whatever the stream says.
constexpr std::uint64_t kMaxRangeCodes = 1u << 18;

std::uint32_t code_of(const std::string& s) {
  std::uint32_t v = 0;
  std::size_t start = s.size() > 4 ? s.size() - 4 : 0;
  for (std::size_t i = start; i < s.size(); ++i) v = (v << 8) | static_cast<unsigned char>(s[i]);
  return v;
}

const CmapToken& at(const std::vector<CmapToken>& t, std::size_t i) {
  if (i >= t.size()) abort_with("index out of range in ToUnicode CMap");
  return t[i];
}

const std::string& string_at(const std::vector<CmapToken>& t, std::size_t i, const char* what) {
  const CmapToken& tok = at(t, i);
  if (tok.kind != Kind::String) abort_with(what);
  return tok.bytes;
}

std::string be_bytes(std::uint64_t v, int n) {
  std::string out(static_cast<std::size_t>(n), '\0');
  for (int i = n - 1; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xFF);
  return out;
}

// Stores one destination as text. A lone surrogate unit, an odd byte count or invalid UTF-16
// leaves the code unmapped: one damaged entry must not cost the font's other codes.
void store(ToUnicodeMap& map, std::uint32_t code, const std::string& dest) {
  if (dest.size() % 2 != 0) {
    map.erase(code);
    return;
  }
  std::vector<std::uint16_t> units;
  for (std::size_t i = 0; i + 1 < dest.size(); i += 2)
    units.push_back(static_cast<std::uint16_t>((static_cast<unsigned char>(dest[i]) << 8) |
                                               static_cast<unsigned char>(dest[i + 1])));
  if (units.size() == 1 && units[0] >= 0xD800 && units[0] <= 0xDFFF) {
    map.erase(code);
    return;
  }
  auto text = utf16_to_utf8(units);
  if (!text) {
    map.erase(code);
    return;
  }
  map[code] = std::move(*text);
}

std::int64_t block_count(const std::vector<CmapToken>& t, std::size_t k, const char* what) {
  if (k == 0) abort_with("index out of range in ToUnicode CMap");
  if (t[k - 1].kind != Kind::Integer) abort_with(what);
  return t[k - 1].integer;
}

// Maps lo..hi from one starting destination string, incrementing its last unit or value.
void map_increment(ToUnicodeMap& map, std::uint32_t lo, std::uint32_t hi, const std::string& dest) {
  if (dest.size() != 2 && dest.size() != 4) abort_with("bad length of hexstring");
  std::uint64_t v = 0;
  for (unsigned char c : dest) v = (v << 8) | c;
  std::uint64_t modulus = dest.size() == 2 ? 0x10000ull : 0x100000000ull;
  for (std::uint64_t c = lo; c <= hi; ++c)
    store(map, static_cast<std::uint32_t>(c), be_bytes((v + (c - lo)) % modulus, static_cast<int>(dest.size())));
}

}  // namespace

ToUnicodeMap parse_to_unicode(std::string_view bytes) {
  std::string error;
  auto tokens = tokenize_cmap(bytes, &error);
  if (!tokens) abort_with("failed to parse ToUnicode CMap: " + error);
  const auto& t = *tokens;
  ToUnicodeMap map;
  std::uint64_t range_codes = 0;
  for (std::size_t k = 0; k < t.size(); ++k) {
    if (t[k].kind != Kind::Literal) continue;
    if (t[k].bytes == "beginbfchar") {
      std::int64_t n = block_count(t, k, "beginbfchar exected int");
      std::size_t p = k + 1;
      for (std::int64_t i = 0; i < n; ++i, p += 2) {
        const std::string& src = string_at(t, p, "beginbfchar exected hexstring");
        const std::string& dst = string_at(t, p + 1, "beginbfchar exected hexstring");
        store(map, code_of(src), dst);
      }
      k = p;  // the block's end word is passed over
    } else if (t[k].bytes == "beginbfrange") {
      std::int64_t n = block_count(t, k, "beginbfrange exected int");
      std::size_t p = k + 1;
      for (std::int64_t i = 0; i < n; ++i, p += 3) {
        std::uint32_t lo = code_of(string_at(t, p, "beginbfrange exected hexstring"));
        std::uint32_t hi = code_of(string_at(t, p + 1, "beginbfrange exected hexstring"));
        const CmapToken& dst = at(t, p + 2);
        if (hi < lo) continue;
        if (dst.kind == Kind::String) {
          // A range over the whole code space is not a real mapping: keep memory bounded.
          if (hi - lo > 0xFFFF) hi = lo + 0xFFFF;
          if (range_codes >= kMaxRangeCodes) continue;
          hi = static_cast<std::uint32_t>(std::min<std::uint64_t>(hi, lo + (kMaxRangeCodes - range_codes) - 1));
          range_codes += static_cast<std::uint64_t>(hi - lo) + 1;
          map_increment(map, lo, hi, dst.bytes);
        } else if (dst.kind == Kind::Array) {
          if (static_cast<std::uint64_t>(hi - lo) + 1 != dst.items.size()) abort_with("bad length of array");
          for (std::size_t j = 0; j < dst.items.size(); ++j) {
            if (dst.items[j].kind != Kind::String) abort_with("beginbfrange exected hexstring");
            store(map, lo + static_cast<std::uint32_t>(j), dst.items[j].bytes);
          }
        } else {
          abort_with("beginbfrange exected array or literal");
        }
      }
      k = p;
    }
  }
  return map;
}

std::optional<ToUnicodeMap> read_to_unicode(Doc& doc, Obj font_dict) {
  Obj entry = doc.entry(font_dict, "ToUnicode");
  if (entry.isNull()) return std::nullopt;
  // Identity-H and other names carry no map; a name is never worth losing the document for.
  if (entry.isName()) return std::nullopt;
  if (!entry.isStream()) return std::nullopt;
  try {
    return parse_to_unicode(doc.stream_bytes(entry));
  } catch (const Abort&) {
    // A map that cannot be read is no map: the font's encoding still gives the text.
    return std::nullopt;
  }
}

}  // namespace sorvik::pdf_text
