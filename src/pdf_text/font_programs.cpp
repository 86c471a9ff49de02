// Minimal readers of Type 1, CFF and TrueType programs, bounds-checked throughout.
#include "pdf_text/font_programs.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace sorvik::pdf_text {

namespace {

#include "pdf_text/cff_strings.inc"

// Maps codes or glyph ids of embedded font programs to glyph names or characters. The Type 1
// reader scans words after /Encoding. The CFF reader follows a chain: each leading INDEX is found
// from the end of the one before, the Top DICT gives the offsets of the glyphs, charset and
// encoding, and a code then leads to a glyph, its SID and at last its name. The TrueType reader
// picks one cmap subtable and inverts it. Reads past the end through Reader give 0, so ok() is
// what tells missing data from a real zero.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\0'; }

// ---- Type 1 -------------------------------------------------------------------------------

std::string_view next_word(std::string_view s, std::size_t& p) {
  while (p < s.size() && is_space(s[p])) ++p;
  std::size_t start = p;
  // A leading slash belongs to the word, while a later one ends it: "/A/B" gives "/A" and then
  // "/B".
  if (p < s.size() && s[p] == '/') ++p;
  while (p < s.size() && !is_space(s[p]) && s[p] != '/' && s[p] != '[' && s[p] != ']') ++p;
  // A bracket stops the loop above at once, so it is taken here as a word of its own. Without this
  // step p would stand still; with it, an empty word means the end of the input.
  if (p == start && p < s.size()) ++p;
  return s.substr(start, p - start);
}

bool to_int(std::string_view w, std::uint32_t& out) {
  // Nine digits give at most 999999999, which fits in 32 bits, so the sum below cannot overflow.
  // out is written only on success.
  if (w.empty() || w.size() > 9) return false;
  std::uint32_t v = 0;
  for (char c : w) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  out = v;
  return true;
}

// ---- CFF ----------------------------------------------------------------------------------

class Reader {
 public:
  explicit Reader(std::string_view d) : d_(d) {}
  // Subtracting instead of adding pos + n keeps a huge n from wrapping round. With 10 bytes, pos 8
  // and n 3 fail because 3 > 2.
  bool ok(std::size_t pos, std::size_t n) const { return pos <= d_.size() && n <= d_.size() - pos; }
  std::uint32_t u8(std::size_t pos) const { return ok(pos, 1) ? static_cast<unsigned char>(d_[pos]) : 0; }
  std::uint32_t u16(std::size_t pos) const { return (u8(pos) << 8) | u8(pos + 1); }
  std::uint32_t uN(std::size_t pos, std::uint32_t n) const {
    std::uint32_t v = 0;
    // Big-endian, with n at most 4 in the calls here, so that the value fits in 32 bits.
    for (std::uint32_t i = 0; i < n; ++i) v = (v << 8) | u8(pos + i);
    return v;
  }
  std::string_view data() const { return d_; }

 private:
  std::string_view d_;
};

// The items are views into the font program and must not outlive it; end is the offset just past
// the INDEX, where the next structure starts.
struct Index {
  std::vector<std::string_view> items;
  std::size_t end = 0;
};

std::optional<Index> read_index(const Reader& r, std::size_t pos) {
  if (!r.ok(pos, 2)) return std::nullopt;
  std::uint32_t count = r.u16(pos);
  Index idx;
  // An empty INDEX is just its two-byte count, with no offset size or offsets after it.
  if (count == 0) {
    idx.end = pos + 2;
    return idx;
  }
  std::uint32_t off_size = r.u8(pos + 2);
  if (off_size < 1 || off_size > 4) return std::nullopt;
  std::size_t offsets = pos + 3;
  // Offsets count from 1, hence the base one byte before the data. With pos 0, count 2 and
  // one-byte offsets 1, 4, 6, the offsets lie at 3 to 5 and data is 5: the items are bytes 6 to 8
  // and 9 to 10, and end is 11.
  std::size_t data = offsets + static_cast<std::size_t>(count + 1) * off_size - 1;
  if (!r.ok(offsets, static_cast<std::size_t>(count + 1) * off_size)) return std::nullopt;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t a = r.uN(offsets + i * off_size, off_size);
    std::uint32_t b = r.uN(offsets + (i + 1) * off_size, off_size);
    if (a < 1 || b < a || !r.ok(data + a, b - a)) return std::nullopt;
    idx.items.push_back(r.data().substr(data + a, b - a));
  }
  // The loop has already checked this last offset as the end of the final item, so end lies within
  // the program.
  idx.end = data + r.uN(offsets + count * off_size, off_size);
  return idx;
}

// Top DICT operands of the keys we need: 15 charset, 16 Encoding, 17 CharStrings, 1230 ROS.
std::map<int, double> read_top_dict(std::string_view d) {
  std::map<int, double> out;
  std::vector<double> operands;
  std::size_t p = 0;
  auto byte = [&](std::size_t i) -> int { return i < d.size() ? static_cast<unsigned char>(d[i]) : 0; };
  while (p < d.size()) {
    int b0 = byte(p);
    if (b0 <= 21) {
      int op = b0;
      ++p;
      // Two-byte operators get keys from 1200 up, clear of the one-byte ones: 12 followed by 30
      // becomes 1230.
      if (b0 == 12) op = 1200 + byte(p++);
      // Operands come before their operator, and just the first is kept. An operator without
      // operands is stored as 0, so that its presence can still be tested.
      if (!operands.empty()) out[op] = operands.front();
      else out[op] = 0;
      operands.clear();
    } else if (b0 == 28) {
      // The cast restores the sign: bytes FF FE give -2, not 65534.
      operands.push_back(static_cast<std::int16_t>((byte(p + 1) << 8) | byte(p + 2)));
      p += 3;
    } else if (b0 == 29) {
      operands.push_back(static_cast<std::int32_t>((static_cast<std::uint32_t>(byte(p + 1)) << 24) |
                                                   (byte(p + 2) << 16) | (byte(p + 3) << 8) | byte(p + 4)));
      p += 5;
    } else if (b0 == 30) {
      ++p;  // a real: skip its nibbles up to the 0xF terminator
      while (p < d.size()) {
        int b = byte(p++);
        if ((b & 0x0F) == 0x0F || (b >> 4) == 0x0F) break;
      }
      // The value of a real is not decoded; the 0 holds its place, so that a later operand does
      // not become the first.
      operands.push_back(0);
    } else if (b0 >= 32 && b0 <= 246) {
      operands.push_back(b0 - 139);
      ++p;
    } else if (b0 >= 247 && b0 <= 250) {
      // Two-byte positives run on from the one-byte range, which ends at 107: 247 with 0 gives
      // 108, and 250 with 255 gives 768 + 255 + 108 = 1131.
      operands.push_back((b0 - 247) * 256 + byte(p + 1) + 108);
      p += 2;
    } else if (b0 >= 251 && b0 <= 254) {
      // The mirror image of the positives: 251 with 0 gives -108, and 254 with 255 gives -1131.
      operands.push_back(-(b0 - 251) * 256 - byte(p + 1) - 108);
      p += 2;
    } else {
      ++p;
    }
  }
  return out;
}

// A Top DICT operand used as an offset into the program: present, whole, not negative and
// inside the program; nullopt otherwise (never cast before its sign and range are known).
std::optional<std::size_t> dict_offset(const std::map<int, double>& dict, int key, std::size_t program_size) {
  auto it = dict.find(key);
  if (it == dict.end()) return std::nullopt;
  const double v = it->second;
  // In a program of 500 bytes, 499 is accepted and 500 is refused.
  if (!(v >= 0) || v >= static_cast<double>(program_size) || v != std::floor(v)) return std::nullopt;
  return static_cast<std::size_t>(v);
}

std::optional<std::string> sid_name(std::uint32_t sid, const Index& strings) {
  if (sid < std::size(kCffStandardStrings)) return std::string(kCffStandardStrings[sid]);
  // SIDs past the standard table index the program's own strings: the first one after the table is
  // strings.items[0].
  std::size_t i = sid - std::size(kCffStandardStrings);
  if (i >= strings.items.size()) return std::nullopt;
  return std::string(strings.items[i]);
}

// SID of each glyph id from the charset (glyph 0 is .notdef).
std::vector<std::uint32_t> read_charset(const Reader& r, std::size_t offset, std::uint32_t glyphs) {
  // Glyphs that a short or unknown charset does not reach keep SID 0, which put in
  // read_cff_encoding drops as .notdef.
  std::vector<std::uint32_t> sids(glyphs, 0);
  if (offset <= 2) {  // the predefined charsets: only ISOAdobe (SID = glyph id) is common
    for (std::uint32_t g = 0; g < glyphs; ++g) sids[g] = g;
    return sids;
  }
  std::uint32_t format = r.u8(offset);
  std::size_t p = offset + 1;
  // The charset data leaves out glyph 0, so filling starts at glyph 1.
  std::uint32_t g = 1;
  if (format == 0) {
    for (; g < glyphs && r.ok(p, 2); ++g, p += 2) sids[g] = r.u16(p);
  } else if (format == 1 || format == 2) {
    while (g < glyphs && r.ok(p, format == 1 ? 3 : 4)) {
      std::uint32_t first = r.u16(p);
      std::uint32_t left = format == 1 ? r.u8(p + 2) : r.u16(p + 2);
      p += format == 1 ? 3 : 4;
      // left counts the SIDs after the first: first 34 with left 2 gives 34, 35 and 36 to three
      // glyphs in a row.
      for (std::uint32_t k = 0; k <= left && g < glyphs; ++k) sids[g++] = first + k;
    }
  }
  return sids;
}

// ---- TrueType -----------------------------------------------------------------------------

// Segments and groups must come in ascending, non-overlapping order (as the format requires):
// one that starts at or below the end of the one before is skipped, so each character code is
// mapped at most once and the work is bounded by the code space plus the table's size.
void read_cmap_subtable(const Reader& r, std::size_t at, std::unordered_map<std::uint32_t, char32_t>& out) {
  std::uint32_t format = r.u16(at);
  if (format == 4) {
    std::uint32_t segs = r.u16(at + 6) / 2;
    // Two padding bytes follow the end codes. With at 0 and two segments, the ends start at 14,
    // the starts at 20, the deltas at 24 and the ranges at 28.
    std::size_t ends = at + 14, starts = ends + segs * 2 + 2, deltas = starts + segs * 2,
                ranges = deltas + segs * 2;
    if (!r.ok(ranges, static_cast<std::size_t>(segs) * 2)) return;  // the arrays lie past the program
    // Signed and wider than a code, so that -1 lets a first segment starting at 0 through.
    std::int64_t previous_end = -1;
    for (std::uint32_t s = 0; s < segs; ++s) {
      std::uint32_t end = r.u16(ends + s * 2), start = r.u16(starts + s * 2);
      std::uint32_t delta = r.u16(deltas + s * 2), range = r.u16(ranges + s * 2);
      // The format closes its segment list with an entry ending at 0xFFFF, which stands for no
      // character.
      if (start > end || end == 0xFFFF || static_cast<std::int64_t>(start) <= previous_end) continue;
      previous_end = end;
      for (std::uint32_t c = start; c <= end; ++c) {
        std::uint32_t gid;
        if (range == 0) {
          // The delta works modulo 65536, which lets it be negative: 0x41 + 0xFFC2 = 0x10003 gives
          // glyph 3.
          gid = (c + delta) & 0xFFFF;
        } else {
          // The range offset is counted in bytes from its own place in the ranges array, and each
          // code takes two bytes from there.
          std::size_t pos = ranges + s * 2 + range + (c - start) * 2;
          if (!r.ok(pos, 2)) break;
          gid = r.u16(pos);
          // A stored 0 means no glyph and must stay 0, so the delta is added to other values only.
          if (gid != 0) gid = (gid + delta) & 0xFFFF;
        }
        // emplace keeps the first code of a glyph. If 0x20 and 0xA0 share one, it maps to 0x20,
        // because codes come in ascending order.
        if (gid != 0) out.emplace(gid, static_cast<char32_t>(c));
      }
    }
  } else if (format == 12) {
    std::uint32_t groups = r.uN(at + 12, 4);
    std::int64_t previous_end = -1;
    for (std::uint32_t i = 0; i < groups && r.ok(at + 16 + static_cast<std::size_t>(i) * 12, 12); ++i) {
      std::size_t g = at + 16 + static_cast<std::size_t>(i) * 12;
      std::uint32_t start = r.uN(g, 4), end = r.uN(g + 4, 4), gid = r.uN(g + 8, 4);
      // The upper limit on end also bounds the loop below, whatever the 32-bit fields hold.
      if (end < start || end > 0x10FFFF || static_cast<std::int64_t>(start) <= previous_end) continue;
      previous_end = end;
      for (std::uint32_t c = start; c <= end; ++c) out.emplace(gid + (c - start), static_cast<char32_t>(c));
    }
  }
}

}  // namespace

std::optional<Type1Encoding> read_type1_encoding(std::string_view program) {
  // A PFB segment header precedes the clear-text part in some files.
  if (program.size() > 6 && static_cast<unsigned char>(program[0]) == 0x80 && program[1] == 1) program.remove_prefix(6);
  std::size_t at = program.find("/Encoding");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t p = at + 9;
  // A separate cursor looks ahead, so if the word is not StandardEncoding the scan below starts
  // from that same word.
  std::size_t probe = p;
  std::string_view w = next_word(program, probe);
  Type1Encoding enc;
  if (w == "StandardEncoding") {
    enc.standard = true;
    return enc;
  }
  // "dup <code> /<name> put" entries up to the closing def.
  std::size_t limit = std::min(program.size(), p + (1u << 20));
  std::string_view region = program.substr(0, limit);
  while (p < region.size()) {
    std::string_view word = next_word(region, p);
    if (word.empty() || word == "def" || word == "readonly") break;
    if (word != "dup") continue;
    // q reads ahead through the entry and p follows only when all of it fits; otherwise the scan
    // resumes right after dup. "dup 65 /A put" stores names[65] = "A".
    std::size_t q = p;
    std::uint32_t code = 0;
    if (!to_int(next_word(region, q), code)) continue;
    std::string_view name = next_word(region, q);
    if (name.size() < 2 || name[0] != '/') continue;
    if (next_word(region, q) != "put") continue;
    if (code < 256) enc.names[code] = std::string(name.substr(1));
    p = q;
  }
  return enc;
}

std::optional<std::map<std::uint32_t, std::string>> read_cff_encoding(std::string_view program) {
  Reader r(program);
  if (!r.ok(0, 4)) return std::nullopt;
  // Byte 2 of the header is the header's own size, and so the offset of the Name INDEX.
  auto names = read_index(r, r.u8(2));
  if (!names) return std::nullopt;
  auto top = read_index(r, names->end);
  if (!top || top->items.empty()) return std::nullopt;
  auto strings = read_index(r, top->end);
  if (!strings) return std::nullopt;
  auto dict = read_top_dict(top->items[0]);
  std::map<std::uint32_t, std::string> out;
  if (dict.count(1230)) return out;  // CID-keyed: codes are not glyph names
  const std::size_t size = program.size();
  auto charstrings_at = dict_offset(dict, 17, size);
  if (!charstrings_at) return std::nullopt;
  auto charstrings = read_index(r, *charstrings_at);
  if (!charstrings) return std::nullopt;
  // There is one charstring per glyph, so this count bounds the charset and encoding loops.
  auto glyphs = static_cast<std::uint32_t>(charstrings->items.size());
  // Absent: the predefined charset and encoding (offset 0). Present but unusable: unreadable.
  if (dict.count(15) && !dict_offset(dict, 15, size)) return std::nullopt;
  if (dict.count(16) && !dict_offset(dict, 16, size)) return std::nullopt;
  auto sids = read_charset(r, dict_offset(dict, 15, size).value_or(0), glyphs);
  std::size_t enc_offset = dict_offset(dict, 16, size).value_or(0);
  auto put = [&](std::uint32_t code, std::uint32_t sid) {
    // A later put for the same code replaces the earlier name, which is how the supplement at the
    // end overrides the main table.
    if (auto name = sid_name(sid, *strings); name && *name != ".notdef") out[code] = *name;
  };
  if (enc_offset <= 1) {
    // The predefined encodings: codes are named by the standard strings through the charset.
    for (std::uint32_t g = 1; g < glyphs; ++g) {
      std::uint32_t sid = sids[g];
      // SID 34, the letter A, goes to code 34 + 31 = 65.
      if (sid >= 1 && sid <= 95) put(sid + 31, sid);  // the ASCII part of StandardEncoding
    }
    return out;
  }
  std::uint32_t format = r.u8(enc_offset);
  std::size_t p = enc_offset + 1;
  // The low seven bits choose the layout; the top bit only says that a supplement follows.
  if ((format & 0x7F) == 0) {
    std::uint32_t n = r.u8(p++);
    for (std::uint32_t i = 0; i < n && i + 1 < glyphs; ++i) put(r.u8(p + i), sids[i + 1]);
    // Steps over all n codes even when the loop ran out of glyphs, as the supplement starts after
    // them.
    p += n;
  } else if ((format & 0x7F) == 1) {
    std::uint32_t ranges = r.u8(p++);
    std::uint32_t g = 1;
    for (std::uint32_t i = 0; i < ranges; ++i, p += 2) {
      std::uint32_t first = r.u8(p), left = r.u8(p + 1);
      // first 65 with left 2 gives codes 65, 66 and 67 to the next three glyphs.
      for (std::uint32_t k = 0; k <= left && g < glyphs; ++k) put((first + k) & 0xFF, sids[g++]);
    }
  }
  if (format & 0x80) {
    std::uint32_t sups = r.u8(p++);
    // A supplement entry is a code and a two-byte SID, so it names the code without going through
    // a glyph.
    for (std::uint32_t i = 0; i < sups; ++i, p += 3) put(r.u8(p), r.u16(p + 1));
  }
  return out;
}

GlyphUnicodes read_truetype_glyph_unicodes(std::string_view program) {
  std::unordered_map<std::uint32_t, char32_t> out;
  Reader r(program);
  std::uint32_t tables = r.u16(4);
  std::size_t cmap = 0;
  for (std::uint32_t i = 0; i < tables && r.ok(12 + i * 16, 16); ++i) {
    // Directory records are 16 bytes long from offset 12, and the table's offset is at byte 8 of
    // its record.
    if (program.substr(12 + i * 16, 4) == "cmap") cmap = r.uN(12 + i * 16 + 8, 4);
  }
  if (cmap == 0 || !r.ok(cmap, 4)) return out;
  std::uint32_t subtables = r.u16(cmap + 2);
  std::size_t best = 0;
  int best_rank = 0;
  for (std::uint32_t i = 0; i < subtables && r.ok(cmap + 4 + i * 8, 8); ++i) {
    std::uint32_t platform = r.u16(cmap + 4 + i * 8), encoding = r.u16(cmap + 6 + i * 8);
    std::size_t at = cmap + r.uN(cmap + 8 + i * 8, 4);
    // Windows full Unicode beats Windows BMP, which beats the Unicode platform; rank 0 is never
    // chosen, and on a tie the first subtable stays.
    int rank = (platform == 3 && encoding == 10) ? 3 : (platform == 3 && encoding == 1) ? 2 : (platform == 0) ? 1 : 0;
    if (rank > best_rank && r.ok(at, 4)) best = at, best_rank = rank;
  }
  if (best_rank > 0) read_cmap_subtable(r, best, out);
  return out;
}

}  // namespace sorvik::pdf_text
