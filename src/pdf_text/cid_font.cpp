// Type 0 fonts: code-space splitting by a named or embedded CMap, CID widths, and text from
// ToUnicode, from the encoding a named CMap stands for, or from the character collection or
// the embedded TrueType program when neither gives it.
#include <unicode/ucnv.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "pdf_text/cmap_lexer.h"
#include "pdf_text/encodings.h"
#include "pdf_text/font.h"
#include "pdf_text/font_programs.h"
#include "pdf_text/to_unicode.h"

namespace sorvik::pdf_text {

namespace {

// Codes of width bytes whose value, read as one big-endian number, lies in low..high, both ends
// included.
struct CodespaceRange {
  std::uint32_t width, low, high;
};
// Codes low..high map to consecutive CIDs from first_cid: with {0x20, 0x7E, 1} code 0x41 is CID 1
// + 0x21 = 34.
struct CidRange {
  std::uint32_t low, high, first_cid;
};
// How code_text turns a code into text when ToUnicode has no entry for it. Unmapped means the code
// itself says nothing about the character, so the collection or the font program has to.
enum class CmapTextKind : std::uint8_t { Ucs2, Utf16, EucKr, Unmapped };

struct NamedCmap {
  std::vector<CodespaceRange> codespace;
  CmapTextKind kind;
};

const std::vector<CodespaceRange> kTwoByte = {{2, 0x0000, 0xFFFF}};
// One byte up to 0x80, otherwise two. The ranges do not overlap at the first byte: no two-byte
// code here starts below 0x81.
const std::vector<CodespaceRange> kEuc = {{1, 0x00, 0x80}, {2, 0x8141, 0xFEFE}};
// The two-byte ranges leave out the surrogates D800..DFFF, so a high surrogate does not match
// alone and read_code goes on to the four-byte pair.
const std::vector<CodespaceRange> kUtf16 = {{2, 0x0000, 0xD7FF}, {2, 0xE000, 0xFFFF}, {4, 0xD800DC00, 0xDBFFDFFF}};

// Compares the whole name, not just its end: "KSCms-UHC" does not match "KSCms-UHC-HW-H", which is
// why that stem is listed on its own. Both writing directions split and decode codes alike.
bool ends_with_direction(std::string_view name, std::string_view stem) {
  return name == std::string(stem) + "-H" || name == std::string(stem) + "-V";
}

// The CMaps known by name. Any Uni...-UCS2 or Uni...-UTF16 CMap decodes like the Korean ones;
// other names fall back to two-byte codes whose text comes from ToUnicode.
NamedCmap named_cmap(std::string_view name) {
  if (ends_with_direction(name, "Identity")) return {kTwoByte, CmapTextKind::Unmapped};
  if (ends_with_direction(name, "KSC-EUC") || ends_with_direction(name, "KSCms-UHC") ||
      ends_with_direction(name, "KSCms-UHC-HW"))
    return {kEuc, CmapTextKind::EucKr};
  if (name.starts_with("Uni") && (name.ends_with("-UCS2-H") || name.ends_with("-UCS2-V")))
    return {kTwoByte, CmapTextKind::Ucs2};
  if (name.starts_with("Uni") && (name.ends_with("-UTF16-H") || name.ends_with("-UTF16-V")))
    return {kUtf16, CmapTextKind::Utf16};
  return {kTwoByte, CmapTextKind::Unmapped};
}

// Reads the bytes big-endian: 81 41 gives 0x8141.
std::uint32_t be_value(const std::string& s) {
  std::uint32_t v = 0;
  for (unsigned char c : s) v = (v << 8) | c;
  return v;
}

// The code-space and CID ranges of an embedded CMap.
void read_embedded_cmap(std::string_view bytes, std::vector<CodespaceRange>& codespace, std::vector<CidRange>& cids) {
  std::string error;
  auto tokens = tokenize_cmap(bytes, &error);
  if (!tokens) abort_with("failed to parse embedded CMap: " + error);
  const auto& t = *tokens;
  using Kind = CmapToken::Kind;
  // Entry counts come from the font file, so operands are fetched through this bound check; a
  // count larger than the data ends in the abort instead of a read past the tokens.
  auto at = [&](std::size_t i) -> const CmapToken& {
    if (i >= t.size()) abort_with("index out of range in embedded CMap");
    return t[i];
  };
  for (std::size_t k = 0; k < t.size(); ++k) {
    if (t[k].kind != Kind::Literal) continue;
    bool space = t[k].bytes == "begincodespacerange";
    bool range = t[k].bytes == "begincidrange";
    bool single = t[k].bytes == "begincidchar";
    if (!space && !range && !single) continue;
    // In CMap syntax the entry count stands before the operator, so it is the token just passed.
    if (k == 0 || t[k - 1].kind != Kind::Integer) abort_with(t[k].bytes + " exected int");
    std::int64_t n = t[k - 1].integer;
    std::size_t p = k + 1;
    // Tokens per entry: low and high for a code space, code and CID for a single character, low,
    // high and CID for a range.
    std::size_t per = space ? 2 : single ? 2 : 3;
    for (std::int64_t i = 0; i < n; ++i, p += per) {
      const CmapToken& lo = at(p);
      if (lo.kind != Kind::String) abort_with(t[k].bytes + " exected hexstring");
      if (space) {
        const CmapToken& hi = at(p + 1);
        if (hi.kind != Kind::String) abort_with("begincodespacerange exected hexstring");
        // Both ends must have one length, since it becomes the width read_code matches; four bytes
        // is what the 32-bit code can hold.
        if (lo.bytes.size() != hi.bytes.size() || lo.bytes.empty() || lo.bytes.size() > 4)
          abort_with("assertion failed: start_chars.len() == end_chars.len()");
        codespace.push_back({static_cast<std::uint32_t>(lo.bytes.size()), be_value(lo.bytes), be_value(hi.bytes)});
      } else if (single) {
        const CmapToken& cid = at(p + 1);
        if (cid.kind != Kind::Integer) abort_with("begincidchar exected int");
        cids.push_back({be_value(lo.bytes), be_value(lo.bytes), static_cast<std::uint32_t>(cid.integer)});
      } else {
        const CmapToken& hi = at(p + 1);
        const CmapToken& cid = at(p + 2);
        if (hi.kind != Kind::String) abort_with("begincidrange exected hexstring");
        if (cid.kind != Kind::Integer) abort_with("begincidrange exected int");
        cids.push_back({be_value(lo.bytes), be_value(hi.bytes), static_cast<std::uint32_t>(cid.integer)});
      }
    }
    // Steps to the last operand, so that the loop's ++k lands on the token after the entries. In
    // the example above k is 1 and p ends at 5; k becomes 4 and the scan goes on at endcidrange. A
    // zero count leaves k where it was.
    k = p > 0 ? p - 1 : p;
  }
}

// The W array as width runs: an array entry gives runs of one CID, a range entry one run for
// all its CIDs, so the table grows with the array and not with the CIDs a range covers. A
// later entry replaces an earlier one where they overlap.
class CidWidths {
 public:
  // Keeps the runs in building_ free of overlap, keyed by first CID. Setting 12..14 to 600 inside
  // a run 10..20 of 500 leaves 10..11 at 500, 12..14 at 600 and 15..20 at 500. Expects first <=
  // last, which read_w_array checks for range entries.
  void set(std::uint32_t first, std::uint32_t last, double width) {
    // The run just before this position is the only one that can start at or before first and
    // still reach it, because runs do not overlap.
    auto it = building_.upper_bound(first);
    if (it != building_.begin()) {
      auto before = std::prev(it);
      if (before->second.last >= first) {  // an earlier run reaches into this one: keep its outer parts
        const std::uint32_t old_first = before->first;
        const Run old = before->second;
        building_.erase(before);
        // first - 1 cannot wrap, since old_first is smaller; in the same way last + 1 below is
        // reached only when old.last is larger.
        if (old_first < first) building_.emplace(old_first, Run{first - 1, old.width});
        if (old.last > last) building_.emplace(last + 1, Run{old.last, old.width});
      }
    }
    // Now the runs that start inside first..last: each is removed, and one that reaches past last
    // keeps its tail. With 15..20 stored, setting 12..17 leaves 18..20. Nothing after such a run
    // can overlap, so the loop stops there.
    for (it = building_.upper_bound(first); it != building_.end() && it->first <= last;) {
      const Run old = it->second;
      it = building_.erase(it);
      if (old.last > last) {
        building_.emplace(last + 1, old);
        break;
      }
    }
    building_[first] = Run{last, width};
  }

  // Ends the building: lookups search a sorted array.
  void finish() {
    // The map is ordered by first CID, so runs_ comes out sorted, as the binary search in find
    // needs. Until this has run, find sees no widths.
    runs_.reserve(building_.size());
    for (const auto& [first, run] : building_) runs_.push_back({first, run.last, run.width});
    building_.clear();
  }

  // Takes the last run that starts at or before cid and checks that it reaches it. With runs 1..2
  // and 10..20, CID 5 picks 1..2, whose end is too low, and gets none.
  std::optional<double> find(std::uint32_t cid) const {
    auto it = std::upper_bound(runs_.begin(), runs_.end(), cid, [](std::uint32_t c, const Flat& r) { return c < r.first; });
    if (it == runs_.begin()) return std::nullopt;
    --it;
    if (it->last < cid) return std::nullopt;
    return it->width;
  }

 private:
  // The first CID is the map key, so it is not repeated here.
  struct Run {
    std::uint32_t last;
    double width;
  };
  struct Flat {
    std::uint32_t first, last;
    double width;
  };
  std::map<std::uint32_t, Run> building_;
  std::vector<Flat> runs_;
};

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

class CidFont : public TextFont {
 public:
  // Used for each CID that W does not cover. 1000 is the value PDF prescribes when DW is absent;
  // widths are in thousandths of a text space unit.
  double default_width = 1000;
  std::vector<CodespaceRange> codespace;
  std::vector<CidRange> cid_ranges;  // empty: CID = code
  Obj dict;
  CidWidths widths;
  std::optional<ToUnicodeMap> to_unicode;
  CmapTextKind kind = CmapTextKind::Unmapped;
  // For codes without ToUnicode under an Identity or embedded CMap.
  bool korea1 = false;
  std::shared_ptr<const GlyphUnicodes> glyph_unicode;  // CID -> character; may be null
  // Open only when kind is EucKr, and null even then if ICU could not open it; euc_kr then gives
  // no text.
  std::unique_ptr<UConverter, ConverterCloser> euc;

  std::string describe() const override { return describe_object(dict); }

  double code_width(std::uint32_t cid) const override { return widths.find(cid).value_or(default_width); }

  // Adds one byte at a time until the value falls in a range of that width, so the shortest match
  // wins. With the EUC ranges, B0 A1 fails as 0xB0 and matches as 0xB0A1, and pos moves by 2. At
  // the top of each pass c holds exactly w bytes. When the bytes run out or four are not enough,
  // the rest of the string is dropped by moving pos to its end.
  std::optional<CodeRead> read_code(std::string_view bytes, std::size_t& pos) const override {
    if (pos >= bytes.size()) return std::nullopt;
    std::uint32_t c = static_cast<unsigned char>(bytes[pos]);
    std::size_t used = 1;
    for (std::uint32_t w = 1; w <= 4; ++w) {
      for (const auto& r : codespace) {
        if (r.width == w && r.low <= c && c <= r.high) {
          pos += used;
          // pos has already moved past the code, so a code without a CID gives none without being
          // read again.
          return to_cid(c, static_cast<std::uint8_t>(w));
        }
      }
      if (pos + used >= bytes.size()) {
        pos = bytes.size();
        return std::nullopt;
      }
      c = (c << 8) | static_cast<unsigned char>(bytes[pos + used]);
      ++used;
    }
    pos = bytes.size();
    return std::nullopt;
  }

  std::optional<double> find_space_width() const override {
    if (to_unicode) {
      for (const auto& [cid, text] : *to_unicode)
        if (text == " ") return code_width(cid);
    }
    return std::nullopt;
  }

  // ToUnicode comes first; only a CID it lacks goes on to the kind of the CMap. An empty result
  // means no character is known.
  std::string code_text(std::uint32_t cid) const override {
    if (to_unicode) {
      if (auto it = to_unicode->find(cid); it != to_unicode->end()) return it->second;
    }
    std::string out;
    switch (kind) {
      case CmapTextKind::Unmapped:
        if (korea1) {
          // Zero from the table stands for no character and adds nothing.
          if (std::uint16_t u = korea1_to_unicode(cid)) append_utf8(out, u);
        } else if (auto it = glyph_unicode ? glyph_unicode->find(cid) : GlyphUnicodes::const_iterator{};
                   glyph_unicode && it != glyph_unicode->end()) {
          append_utf8(out, it->second);
        }
        break;
      case CmapTextKind::Ucs2:
        // A named CMap has no CID ranges, so the CID is still the original code and can be read as
        // a character. Surrogates are left out because UTF-8 cannot carry them.
        if (cid <= 0x10FFFF && (cid < 0xD800 || cid > 0xDFFF)) append_utf8(out, cid);
        break;
      case CmapTextKind::Utf16:
        append_utf16_code(out, cid);
        break;
      case CmapTextKind::EucKr:
        out = euc_kr(cid);
        break;
    }
    return out;
  }

 private:
  std::optional<CodeRead> to_cid(std::uint32_t code, std::uint8_t length) const {
    if (cid_ranges.empty()) return CodeRead{code, length};
    // The first range that holds the code wins, in the order the CMap lists them.
    for (const auto& r : cid_ranges)
      if (r.low <= code && code <= r.high) return CodeRead{r.first_cid + (code - r.low), length};
    return std::nullopt;
  }

  static void append_utf16_code(std::string& out, std::uint32_t code) {
    auto unit_ok = [](std::uint32_t u) { return u < 0xD800 || u > 0xDFFF; };
    if (code <= 0xFFFF) {
      if (unit_ok(code)) append_utf8(out, code);
      return;
    }
    std::uint32_t hi = code >> 16, lo = code & 0xFFFF;
    if (hi >= 0xD800 && hi <= 0xDBFF && lo >= 0xDC00 && lo <= 0xDFFF) {
      // A surrogate pair: 0xD83DDE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      append_utf8(out, 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00));
      return;
    }
    // Not a valid pair: a half that is a character by itself is kept. The four-byte range is
    // tested as one number and lets 0xD8010041 through, which gives just "A".
    if (unit_ok(hi)) append_utf8(out, hi);
    if (unit_ok(lo)) append_utf8(out, lo);
  }

  std::string euc_kr(std::uint32_t code) const {
    if (!euc) return {};
    char bytes[2];
    int n = 0;
    // Undoes the joining done in read_code: up to 0x80 the code was one byte, above that two, so
    // 0xB0A1 becomes B0 A1 again.
    if (code <= 0x80) {
      bytes[n++] = static_cast<char>(code);
    } else {
      bytes[n++] = static_cast<char>((code >> 8) & 0xFF);
      bytes[n++] = static_cast<char>(code & 0xFF);
    }
    UChar units[4];
    UErrorCode status = U_ZERO_ERROR;
    ucnv_reset(euc.get());
    int32_t len = ucnv_toUChars(euc.get(), units, 4, bytes, n, &status);
    if (U_FAILURE(status) || len <= 0) return {};
    std::vector<std::uint16_t> v(units, units + len);
    return utf16_to_utf8(v).value_or(std::string());
  }
};

std::unique_ptr<UConverter, ConverterCloser> open_euc_kr() {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> c(ucnv_open("windows-949-2000", &status));
  if (U_FAILURE(status)) return nullptr;
  // ICU would by default put a substitute character for bytes it cannot map. With the stop
  // callback the conversion fails instead, and euc_kr returns no text.
  ucnv_setToUCallBack(c.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  return c;
}

// CIDs are not negative and fit 32 bits: an entry that says otherwise is damage, and the
// widths read before it stay.
std::optional<std::uint32_t> cid_of(Obj o) {
  if (!o.isInteger()) return std::nullopt;
  const long long v = o.getIntValue();
  if (v < 0 || v > 0xFFFFFFFFll) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// Reads the two entry forms of W. [1 [500 600] 10 20 700] gives CID 1 width 500, CID 2 width 600
// and CIDs 10 to 20 width 700. Damage ends the loop with break, not return, so that finish still
// runs and the widths read so far can be found.
void read_w_array(Doc& doc, Obj w, CidWidths& widths) {
  if (!w.isArray()) return;
  int n = w.getArrayNItems();
  int i = 0;
  while (i + 1 < n) {
    doc.visit();
    auto c = cid_of(w.getArrayItem(i));
    Obj next = w.getArrayItem(i + 1);
    if (!c) break;
    if (next.isArray()) {
      const int count = next.getArrayNItems();
      // The sum is made in 64 bits, so a list that starts near the top CID stops there instead of
      // wrapping to CID 0.
      for (int j = 0; j < count && static_cast<std::uint64_t>(*c) + static_cast<std::uint64_t>(j) <= 0xFFFFFFFFull; ++j) {
        Obj v = next.getArrayItem(j);
        const auto cid = *c + static_cast<std::uint32_t>(j);
        // An item that is not a number is passed over but still uses up its CID, so the widths
        // after it stay in place.
        if (is_number(v)) widths.set(cid, cid, v.getNumericValue());
      }
      i += 2;
      continue;
    }
    auto last = cid_of(next);
    if (i + 2 >= n || !last || !is_number(w.getArrayItem(i + 2))) break;
    // A range written backwards sets nothing, but its three items are consumed and reading goes
    // on.
    if (*last >= *c) widths.set(*c, *last, w.getArrayItem(i + 2).getNumericValue());
    i += 3;
  }
  widths.finish();
}

// CID to character through an embedded TrueType program and its CIDToGIDMap. The program's
// cmap is decoded once per document, however many fonts share the program.
std::shared_ptr<const GlyphUnicodes> truetype_cid_unicodes(Doc& doc, Obj descendant, Obj descriptor) {
  Obj file = doc.entry(descriptor, "FontFile2");
  if (!file.isStream()) return nullptr;
  auto by_gid = doc.shared_decoding<GlyphUnicodes>(file, [&] { return read_truetype_glyph_unicodes(doc.stream_bytes(file)); });
  if (by_gid->empty()) return nullptr;
  Obj map = doc.entry(descendant, "CIDToGIDMap");
  // Without a map stream the shared table is returned as it is, keyed by glyph id; with one, a
  // table of this font's own is built below.
  if (!map.isStream()) return by_gid;  // Identity: CID = glyph id
  auto out = std::make_shared<GlyphUnicodes>();
  std::string bytes = doc.stream_bytes(map);
  // The map holds a two-byte big-endian glyph id per CID, and cid here is the byte offset: bytes
  // 10 and 11 belong to CID 5. An odd last byte is ignored.
  for (std::size_t cid = 0; cid + 1 < bytes.size(); cid += 2) {
    std::uint32_t gid = (static_cast<unsigned char>(bytes[cid]) << 8) | static_cast<unsigned char>(bytes[cid + 1]);
    // Glyph 0 is the missing-glyph shape, so CIDs mapped to it get no character.
    if (auto it = by_gid->find(gid); gid != 0 && it != by_gid->end()) out->emplace(static_cast<std::uint32_t>(cid / 2), it->second);
  }
  return out;
}

}  // namespace

FontPtr load_cid_font(Doc& doc, Obj dict) {
  auto font = std::make_shared<CidFont>();
  font->dict = dict;
  Obj descendants = doc.entry(dict, "DescendantFonts");
  if (!descendants.isArray()) abort_with("Descendant fonts required");
  if (descendants.getArrayNItems() < 1) abort_with("index out of range: empty DescendantFonts");
  // A Type 0 font has a single descendant in PDF, so only the first item is read.
  Obj descendant = descendants.getArrayItem(0);
  if (!descendant.isDictionary()) abort_with("should be CID dict");

  Obj encoding = doc.entry(dict, "Encoding");
  if (auto name = name_of(encoding)) {
    NamedCmap cmap = named_cmap(*name);
    font->codespace = cmap.codespace;
    font->kind = cmap.kind;
  } else if (encoding.isStream()) {
    read_embedded_cmap(doc.stream_bytes(encoding), font->codespace, font->cid_ranges);
    // A CMap that only names a parent (usecmap) has no ranges of its own: read it as Identity.
    if (font->codespace.empty()) font->codespace = kTwoByte;
  } else {
    // No usable Encoding: the common two-byte Identity reading is the best guess.
    font->codespace = kTwoByte;
  }
  if (font->kind == CmapTextKind::EucKr) font->euc = open_euc_kr();

  font->to_unicode = read_to_unicode(doc, dict);

  Obj dw = descendant.getKey("/DW");
  if (dw.isInteger() && !dw.isIndirect()) font->default_width = static_cast<double>(dw.getIntValue());
  read_w_array(doc, doc.entry(descendant, "W"), font->widths);

  // Also holds for embedded CMaps, which leave kind at its initial value. The other kinds read
  // text from the code and need no table.
  if (font->kind == CmapTextKind::Unmapped) {
    Obj info = doc.entry(descendant, "CIDSystemInfo");
    Obj ordering = doc.entry(info, "Ordering");
    if (ordering.isString() && ordering.getStringValue() == "Korea1") {
      // The CIDs of this collection have fixed characters, so the font program is not consulted.
      font->korea1 = true;
    } else if (auto descriptor = doc.dictionary(descendant, "FontDescriptor")) {
      font->glyph_unicode = truetype_cid_unicodes(doc, descendant, *descriptor);
    }
  }
  return font;
}

}  // namespace sorvik::pdf_text
