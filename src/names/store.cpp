// Name store: entries, folding, full paths, path look-up and tombstones.
#include "names/store.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include <tbb/parallel_for.h>

#include "names/finish.h"
#include "text/text.h"

namespace sorvik::names {
namespace {

// Offsets into the name and folded byte arrays are 32 bits wide, so neither array may grow past
// this size.
constexpr std::size_t kMaxBytes = std::numeric_limits<std::uint32_t>::max();

using text::ascii_lower;

// A UTF-8 continuation byte has the bit form 10xxxxxx; a position in front of one would split a
// character. The end of the text, or anything past it, counts as a boundary.
bool is_boundary(std::string_view s, std::size_t at) {
  return at >= s.size() || (static_cast<unsigned char>(s[at]) & 0xC0) != 0x80;
}

}  // namespace

namespace {

// The length mapped for a big buffer: whole small pages, and a last huge page taken whole
// when at least half of it is used (a smaller tail stays on small pages: the rounding wastes
// at most 1 MiB).
std::size_t big_mapping_length(std::size_t bytes) {
  const std::size_t pages = (bytes + 4095) & ~std::size_t{4095};
  // With huge pages of 2 MiB, 3 MiB leaves a tail of 1 MiB and is mapped as 4 MiB, while 2.5 MiB
  // leaves 0.5 MiB and stays at 2.5 MiB.
  const std::size_t tail = pages % kHugePage;
  return tail >= kHugePage / 2 ? pages - tail + kHugePage : pages;
}

}  // namespace

void* map_big_buffer(std::size_t bytes) noexcept {
  const std::size_t len = big_mapping_length(bytes);
  // Mapped with a huge page to spare, then trimmed to an aligned start.
  void* raw = ::mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  // Rounds up to the next huge-page multiple; an address that is already aligned stays as it is,
  // and then the whole spare page is cut off at the end instead.
  const auto aligned = (start + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  // What is left of the spare huge page behind the buffer. The cut in front and this one add up to
  // exactly one huge page, so len bytes stay mapped.
  const std::size_t tail = start + len + kHugePage - (aligned + len);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + len), tail);
  // An older kernel or a system with huge pages off refuses; small pages then serve.
  ::madvise(reinterpret_cast<void*>(aligned), len, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

// The mapped length is not stored but worked out again from bytes, so the caller must pass the
// same count that was given to map_big_buffer; another count could unmap too little or too much.
void unmap_big_buffer(void* data, std::size_t bytes) noexcept { ::munmap(data, big_mapping_length(bytes)); }

void prefault(const void* data, std::size_t bytes) {
  constexpr std::uintptr_t kPage = 4096;
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  // Below 2 MiB there would be at most two pieces to share out, so the pages are left to fault in
  // on first use.
  if (bytes < 2 * kPiece) return;
  // The start is rounded up and the end down to whole pages, because madvise wants a page-aligned
  // start and the partial pages at the edges may hold other data. The size test above keeps end
  // beyond start.
  const auto start = (reinterpret_cast<std::uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kPage - 1);
  const std::size_t pieces = (end - start + kPiece - 1) / kPiece;
  tbb::parallel_for(std::size_t{0}, pieces, [&](std::size_t k) {
    const std::uintptr_t a = start + k * kPiece;
    const std::uintptr_t b = std::min<std::uintptr_t>(end, a + kPiece);
    // An older kernel refuses the request; the pages are then faulted in on first use.
    ::madvise(reinterpret_cast<void*>(a), b - a, MADV_POPULATE_WRITE);
  });
}

// Walks the text one character at a time and returns the offset of the first byte that does not
// begin a complete, well-formed one. "ab" followed by the byte FF gives 2; a text that is valid to
// its end gives its size.
std::size_t valid_utf8_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Eight ASCII bytes at a time.
    if (i + 8 <= s.size()) {
      // Copied with memcpy because the position need not be aligned for a 64-bit read. The mask
      // tests the top bit of the eight bytes at once; if one is set, the byte-wise path below
      // takes over.
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (!(w & 0x8080808080808080ull)) {
        i += 8;
        continue;
      }
    }
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp, min;
    // The lead byte gives the length and the first bits. C0 and C1 could only begin overlong forms
    // and F5 and up would pass 10FFFF, so they end the prefix, as does a stray continuation byte.
    // min is the smallest code point that needs this length.
    if (b0 >= 0xC2 && b0 <= 0xDF) len = 2, cp = b0 & 0x1F, min = 0x80;
    else if (b0 >= 0xE0 && b0 <= 0xEF) len = 3, cp = b0 & 0x0F, min = 0x800;
    else if (b0 >= 0xF0 && b0 <= 0xF4) len = 4, cp = b0 & 0x07, min = 0x10000;
    else return i;
    // A character cut off by the end of the text is not part of the prefix.
    if (i + len > s.size()) return i;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms (E0 80 80 decodes to 0, below 0x800), values past the Unicode range
    // and surrogates (ED A0 80 decodes to D800).
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += len;
  }
  return i;
}

namespace {

// Sets the folded columns of entry i (already pushed or existing) from its current name.
void fold_entry_at(NameStore& s, std::uint32_t i, bool push) {
  // Reads the name columns and the flags of entry i, so these must be filled before the call, also
  // when push is set. The view stays valid throughout, since only the folded array grows here, not
  // the names.
  const std::string_view name = s.raw_name(i);
  const std::size_t src_len = fold_source_len(name, s.flags[i] & ENTRY_DIR);
  std::string folded;
  std::uint32_t off;
  std::uint16_t len;
  const FoldKind kind = fold_name_source(name.substr(0, src_len), folded);
  // Only the fold bits are replaced; the folder, listed and removed bits must survive a new
  // folding.
  s.flags[i] = static_cast<std::uint8_t>((s.flags[i] & ~kFoldBits) | fold_flag_bits(kind));
  if (kind == FoldKind::Same) {
    // The folded text is the start of the stored name, so it shares those bytes: the file
    // "readme.txt" gets its own name offset and length 6, and the folded array does not grow.
    off = s.name_off[i];
    len = static_cast<std::uint16_t>(src_len);
  } else {
    // When the folded array has no room left, the entry gets an empty folded name, so that the
    // offset still fits in 32 bits.
    if (s.folded.size() + folded.size() > kMaxBytes) folded.clear();
    off = static_cast<std::uint32_t>(s.folded.size());
    len = static_cast<std::uint16_t>(folded.size());
    s.folded += folded;
  }
  if (push) {
    s.fold_off.push_back(off);
    s.fold_len.push_back(len);
  } else {
    s.fold_off[i] = off;
    s.fold_len.set(i, len);
  }
}

// Appends name bytes, keeping the byte array below 4 GiB (a name that does not fit is cut).
std::pair<std::uint32_t, std::uint16_t> store_name(NameStore& s, std::string_view name) {
  // The length is limited first, then the room left in the array; both cuts fall between
  // characters, so a cut does not split one.
  name = cut_at_boundary(name, kMaxNameBytes);
  if (s.names.size() + name.size() > kMaxBytes) {
    // The min keeps the subtraction from wrapping around to a huge unsigned number.
    name = cut_at_boundary(name, kMaxBytes - std::min(kMaxBytes, s.names.size()));
  }
  const auto off = static_cast<std::uint32_t>(s.names.size());
  s.names.append(name);
  return {off, static_cast<std::uint16_t>(name.size())};
}

// A name that is not the piece byte for byte still names the same file when, holding a
// non-ASCII byte, it is the same text composed differently (equal NFC forms). Letter case always
// counts: names that differ only in case are two files on Linux.
bool same_text_composed_otherwise(std::string_view name, std::string_view piece) {
  // ASCII text is its own NFC form, and find_path has already compared the bytes, so two ASCII
  // names that get here differ. This spares the normalising for the bulk of plain names.
  if (text::is_ascii(name) && text::is_ascii(piece)) return false;
  // For example, "é" as the one character C3 A9 equals "e" followed by the combining accent CC 81.
  return text::nfc(name) == text::nfc(piece);
}

}  // namespace

NameStore::NameStore(std::string root_path, std::size_t capacity) : root(std::move(root_path)) {
  reserve(capacity);
}

void NameStore::reserve(std::size_t additional) {
  // The count is on top of the entries already held. The link columns and path_order are not grown
  // here, because append_entry does not fill them.
  const std::size_t n = parent.size() + additional;
  parent.reserve(n);
  name_off.reserve(n);
  name_len.reserve(n);
  fold_off.reserve(n);
  fold_len.reserve(n);
  flags.reserve(n);
  size.reserve(n);
  mtime.reserve(n);
  ctime.reserve(n);
}

void NameStore::shrink_to_fit() {
  parent.shrink_to_fit();
  name_off.shrink_to_fit();
  name_len.shrink_to_fit();
  fold_off.shrink_to_fit();
  fold_len.shrink_to_fit();
  flags.shrink_to_fit();
  size.shrink_to_fit();
  mtime.shrink_to_fit();
  ctime.shrink_to_fit();
  path_order.shrink_to_fit();
  first_child.shrink_to_fit();
  next_sibling.shrink_to_fit();
  names.shrink_to_fit();
  folded.shrink_to_fit();
}

std::size_t NameStore::memory_bytes() const {
  return parent.capacity() * 4 + name_off.capacity() * 4 + name_len.memory_bytes() +
         fold_off.capacity() * 4 + fold_len.memory_bytes() + flags.capacity() + size.memory_bytes() +
         mtime.capacity() * 4 + ctime.capacity() * 4 + path_order.capacity() * 4 +
         first_child.capacity() * 4 + next_sibling.capacity() * 4 + names.capacity() + folded.capacity() +
         root.capacity();
}

std::uint32_t clamp_time(std::int64_t t) {
  if (t < 0) return 0;
  if (t > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(t);
}

std::string_view cut_at_boundary(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  // Steps back until the cut is between characters: "aé" has 3 bytes, and with max 2 the cut would
  // fall inside "é", so it moves to 1 and leaves "a".
  std::size_t at = max;
  while (at > 0 && !is_boundary(s, at)) --at;
  return s.substr(0, at);
}

std::size_t fold_source_len(std::string_view name, bool is_dir) {
  // The name ".." has its last dot at 1 and would otherwise be cut to ".".
  if (is_dir || name == "..") return name.size();
  const auto dot = name.rfind('.');
  // A leading dot does not start an extension: ".bashrc" is folded whole, while "a.tar.gz" gives
  // 5, the length of "a.tar".
  if (dot == std::string_view::npos || dot == 0) return name.size();
  return dot;
}

namespace {

// True when every character is ASCII or a three-byte character of a block that has no case
// and takes part in no canonical composition: Hangul syllables and compatibility jamo,
// Hiragana and Katakana letters (without the combining sound marks), and CJK unified
// ideographs. Such a text is already NFC and folds by lowering its ASCII letters.
bool folds_as_ascii(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    if ((b0 & 0xF0) != 0xE0 || i + 3 > s.size()) return false;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    const auto b2 = static_cast<unsigned char>(s[i + 2]);
    if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return false;
    // EA B0 80 gives AC00, the first Hangul syllable. Overlong forms need no test of their own:
    // they decode below 0x800, outside the ranges that follow.
    const std::uint32_t cp = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
    const bool caseless = (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0x3131 && cp <= 0x318E) ||
                          (cp >= 0x3041 && cp <= 0x3096) || (cp >= 0x30A1 && cp <= 0x30FA) ||
                          (cp >= 0x4E00 && cp <= 0x9FFF);
    if (!caseless) return false;
    i += 3;
  }
  return true;
}

}  // namespace

FoldKind fold_name_source(std::string_view source, std::string& out) {
  bool ascii = true;
  bool upper = false;
  for (char c : source) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) {
      ascii = false;
      break;
    }
    if (b >= 'A' && b <= 'Z') upper = true;
  }
  if (ascii || folds_as_ascii(source)) {
    bool any_upper = upper;
    // The first loop stopped at the first non-ASCII byte, so capitals after it have not been seen
    // yet.
    if (!ascii) any_upper = std::any_of(source.begin(), source.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    if (!any_upper) return FoldKind::Same;
    out.assign(source);
    for (char& c : out) c = ascii_lower(c);
    return FoldKind::Lower;
  }
  out = text::fold_text(source);
  if (out == source) return FoldKind::Same;
  if (out.size() > kMaxFoldedBytes) out.resize(kMaxFoldedBytes);
  if (out.size() != source.size()) return FoldKind::Other;
  // ascii_lower leaves non-ASCII bytes alone, so a single changed byte outside the ASCII letters
  // makes the kind Other. Lower therefore promises that a search lowering only ASCII letters over
  // the stored name finds the same text.
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (out[k] != ascii_lower(source[k])) return FoldKind::Other;
  }
  return FoldKind::Lower;
}

// Fills the per-entry columns but not the tree links, so a linked store stops being linked() until
// the links are rebuilt or, as in insert_entry, extended.
std::uint32_t append_entry(NameStore& s, const NewNameEntry& e) {
  const std::uint32_t k = s.count();
  s.parent.push_back(e.parent);
  const auto [off, len] = store_name(s, e.name);
  s.name_off.push_back(off);
  s.name_len.push_back(len);
  std::uint8_t f = 0;
  if (e.is_dir) f |= ENTRY_DIR;
  if (e.listed) f |= ENTRY_LISTED;
  s.flags.push_back(f);
  // Must come after the name and flag columns are pushed, because the folding reads them back for
  // entry k.
  fold_entry_at(s, k, true);
  s.size.push_back(e.is_dir ? 0 : static_cast<std::uint64_t>(std::max<std::int64_t>(e.size, 0)));
  s.mtime.push_back(clamp_time(e.mtime));
  // A change time of 0 means not given and takes the modification time; compact_store has to undo
  // this for entries that really hold 0.
  s.ctime.push_back(clamp_time(e.ctime == 0 ? e.mtime : e.ctime));
  return k;
}

// Expects a linked store, or an empty one without links, and a parent that is an entry number or
// NO_ENTRY. Besides appending the entry it keeps the links complete, so find_path works right
// after it.
std::uint32_t insert_entry(NameStore& s, std::uint32_t parent, std::string_view name, const EntryMeta& meta,
                           bool include_all) {
  const bool listed = include_all || name.empty() || name[0] != '.';
  const std::uint32_t k = append_entry(
      s, {.name = name, .size = meta.size, .mtime = meta.mtime, .ctime = meta.ctime, .parent = parent,
          .is_dir = meta.is_dir, .listed = listed});
  if (s.first_child.empty()) s.first_child.push_back(NO_ENTRY);
  // first_child has one slot per entry and a last one for the top level. With 3 entries the
  // top-level head sits in slot 3; new entry 3 takes that slot, empty, and the head moves to slot
  // 4.
  const std::uint32_t top = s.first_child.back();
  s.first_child.back() = NO_ENTRY;
  s.first_child.push_back(top);
  const std::size_t slot = parent == NO_ENTRY ? s.first_child.size() - 1 : parent;
  // The old head becomes the new entry's sibling before the head is replaced; the other way round
  // would lose the rest of the list.
  s.next_sibling.push_back(s.first_child[slot]);
  s.first_child[slot] = k;
  // The entry borrows its parent's place in the path order, so entries under one folder can share
  // a value until the order is rebuilt.
  s.path_order.push_back(parent == NO_ENTRY ? NO_ENTRY : s.path_order[parent]);
  return k;
}

void refold_entry(NameStore& s, std::uint32_t i) { fold_entry_at(s, i, false); }

void set_entry_name(NameStore& s, std::uint32_t i, std::string_view name) {
  const std::string copy(name);  // the name may point into the byte array that grows
  // The new bytes go to the end of the array; the old ones stay there unused until compact_store
  // builds a new store.
  const auto [off, len] = store_name(s, copy);
  s.name_off[i] = off;
  s.name_len.set(i, len);
  refold_entry(s, i);
}

std::string_view entry_name(const NameStore& s, std::uint32_t i) {
  const std::string_view raw = s.raw_name(i);
  if (text::is_ascii(raw)) return raw;
  return raw.substr(0, valid_utf8_prefix(raw));
}

std::string full_path(const NameStore& s, std::uint32_t i) {
  std::uint32_t chain[kMaxDepth];
  std::size_t depth = 0;
  std::size_t bytes = s.root.size();
  // Collects the entry numbers from the entry up to the top level. The depth limit ends the walk
  // when damaged parent links form a loop.
  for (std::uint32_t e = i; e != NO_ENTRY && depth < kMaxDepth; e = s.parent[e]) {
    chain[depth++] = e;
    bytes += s.name_len[e] + 1;
  }
  std::string out;
  out.reserve(bytes);
  out = s.root;
  // The chain runs from the bottom up and is read backwards. With root "/data/" and the chain b, a
  // this gives "/data/a/b"; no separator is put after the root.
  for (std::size_t k = depth; k-- > 0;) {
    out += entry_name(s, chain[k]);
    if (k > 0) out += '/';
  }
  return out;
}

std::string_view entry_ext(const NameStore& s, std::uint32_t i) {
  if (s.is_dir(i)) return {};
  const std::string_view name = entry_name(s, i);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// Unlike the stored folded name of a file, this includes the extension and is made anew on each
// call.
std::string folded_full_name(const NameStore& s, std::uint32_t i) {
  const std::string_view name = entry_name(s, i);
  if (text::is_ascii(name)) {
    std::string out(name);
    for (char& c : out) c = ascii_lower(c);
    return out;
  }
  return text::fold_text(name);
}

bool path_begins_with_root(std::string_view root, std::string_view path) {
  return path.size() >= root.size() && is_boundary(path, root.size()) && path.starts_with(root);
}

// Goes down one path component at a time, searching the sibling list of the current folder.
// Without complete links it answers none, even for a path that is in the store.
std::optional<std::uint32_t> find_path(const NameStore& s, std::string_view path, bool include_removed) {
  if (!path_begins_with_root(s.root, path) || !s.linked()) return std::nullopt;
  const std::string_view root = s.root;
  const std::uint32_t n = s.count();
  std::string_view rest = path.substr(root.size());
  // The slot after the last entry holds the head of the top-level list.
  std::uint32_t head = s.first_child[n];
  std::optional<std::uint32_t> found;
  while (!rest.empty()) {
    const auto cut = rest.find('/');
    const std::string_view piece = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    // Doubled and trailing separators give empty pieces: "/a//b/" is looked up as "a", then "b". A
    // rest of separators only is the root, which gives none.
    if (piece.empty()) continue;
    // The exact name wins over the same text composed otherwise.
    std::optional<std::uint32_t> match;
    std::uint64_t visits = 0;
    // A list can hold at most n entries, so the visit count ends the walk if damaged sibling links
    // form a loop.
    for (std::uint32_t e = head; e != NO_ENTRY && visits <= n; e = s.next_sibling[e], ++visits) {
      if (!include_removed && (s.flags[e] & ENTRY_REMOVED)) continue;
      const std::string_view name = s.raw_name(e);
      if (name == piece) {
        match = e;
        break;
      }
      // Keeps the first such name but goes on looking, since an exact one may still come later in
      // the list.
      if (!match && same_text_composed_otherwise(name, piece)) match = e;
    }
    if (!match) return std::nullopt;
    found = match;
    head = s.first_child[*match];
  }
  return found;
}

std::uint64_t mark_subtree_removed(NameStore& s, std::string_view path) {
  // Tombstoned entries are not looked up, so a second call for the same path returns 0 unless a
  // live entry of that path has been added.
  const auto start = find_path(s, path, false);
  return start ? mark_entry_removed(s, *start) : 0;
}

// Goes through the subtree with its own stack rather than recursion, so deep trees do not use up
// the call stack. The links must be built; a number outside the store, NO_ENTRY included, gives 0.
std::uint64_t mark_entry_removed(NameStore& s, std::uint32_t start) {
  const std::uint32_t n = s.count();
  if (start >= n) return 0;
  std::uint64_t count = 0;
  std::vector<std::uint32_t> stack{start};
  bool first = true;
  while (!stack.empty()) {
    const std::uint32_t e = stack.back();
    stack.pop_back();
    // Every entry is marked at most once, so damaged links that loop cannot run forever.
    if ((s.flags[e] & ENTRY_REMOVED) && !first) continue;
    first = false;
    // Must be tested before the removed bit is set. Unlisted entries are tombstoned too but not
    // counted.
    if ((s.flags[e] & (ENTRY_REMOVED | ENTRY_LISTED)) == ENTRY_LISTED) ++count;
    s.flags[e] |= ENTRY_REMOVED;
    std::uint64_t visits = 0;
    for (std::uint32_t c = s.first_child[e]; c != NO_ENTRY && visits <= n; c = s.next_sibling[c], ++visits) {
      stack.push_back(c);
    }
  }
  return count;
}

EntryIter::EntryIter(const NameStore& store, std::uint32_t first, std::uint32_t end)
    : store_(&store), at_(first), end_(std::min(end, store.count())) {}

std::optional<ScanEntry> EntryIter::next() {
  const NameStore& s = *store_;
  while (at_ < end_) {
    const std::uint32_t i = at_++;
    if (s.flags[i] & ENTRY_REMOVED) continue;
    // Dot names are given out even when unlisted; another unlisted entry is passed over.
    if (!(s.flags[i] & ENTRY_LISTED) && !entry_name(s, i).starts_with('.')) continue;
    return ScanEntry{full_path(s, i), s.size[i], s.mtime[i], s.ctime[i], s.is_dir(i)};
  }
  return std::nullopt;
}

EntryIter entry_iter(const NameStore& store) { return EntryIter(store, 0, store.count()); }
EntryIter entry_iter(const NameStore& store, std::uint32_t first, std::uint32_t end) {
  return EntryIter(store, first, end);
}

std::optional<SplitPath> split_under_root(std::string_view root, std::string_view path) {
  if (!path_begins_with_root(root, path)) return std::nullopt;
  std::size_t end = path.size();
  while (end > root.size() && path[end - 1] == '/') --end;
  // Nothing is left after the root, so there is no name to split off.
  if (end == root.size()) return std::nullopt;
  std::size_t start = end;
  while (start > root.size() && path[start - 1] != '/') --start;
  SplitPath out;
  out.name = std::string(path.substr(start, end - start));
  // With root "/d/", "/d/a/b/" gives the name "b" and the parent "/d/a"; "/d/a" gives "a" and no
  // parent.
  if (start > root.size()) out.parent = std::string(path.substr(0, start - 1));
  return out;
}

std::optional<std::uint32_t> folder_entry_for_path(NameStore& s, std::optional<std::string_view> path,
                                                   bool include_all) {
  if (!path) return NO_ENTRY;
  // A tombstoned folder is not found here, so a new entry is added for it and the old one stays
  // removed.
  if (auto e = find_path(s, *path, false)) return *e;
  auto split = split_under_root(s.root, *path);
  if (!split) {
    // The root written with extra separators is still the root.
    const bool is_root = path_begins_with_root(s.root, *path) &&
                         path->substr(s.root.size()).find_first_not_of('/') == std::string_view::npos;
    return is_root ? std::optional<std::uint32_t>(NO_ENTRY) : std::nullopt;
  }
  std::optional<std::string_view> parent_part;
  if (split->parent) parent_part = *split->parent;
  // The parent is found or made first, since the new entry needs its number. If neither "a" nor
  // "a/b" exists, the calls go down to the root, then insert "a", then "b".
  const auto parent = folder_entry_for_path(s, parent_part, include_all);
  if (!parent) return std::nullopt;
  return insert_entry(s, *parent, split->name, {.size = 0, .mtime = 0, .ctime = 0, .is_dir = true}, include_all);
}

bool is_ancestor_or_self(const NameStore& s, std::uint32_t ancestor, std::uint32_t entry) {
  std::size_t steps = 0;
  // NO_ENTRY ends the walk before it is compared, so passing it as the ancestor gives false, even
  // for a top-level entry.
  for (std::uint32_t e = entry; e != NO_ENTRY && steps <= kMaxDepth; e = s.parent[e], ++steps) {
    if (e == ancestor) return true;
  }
  return false;
}

NameStore compact_store(const NameStore& s) {
  const std::uint32_t n = s.count();
  // 0 unknown, 1 kept, 2 dropped; each chain is walked only up to a decided entry.
  std::vector<std::uint8_t> state(n, 0);
  std::vector<std::uint32_t> chain;
  for (std::uint32_t i = 0; i < n; ++i) {
    chain.clear();
    std::uint32_t e = i;
    std::uint8_t verdict = 1;
    while (e != NO_ENTRY && state[e] == 0 && chain.size() < kMaxDepth) {
      chain.push_back(e);
      e = s.parent[e];
    }
    // The walk stopped at an entry already decided, whose verdict is passed down, or at the depth
    // limit, where the chain is dropped as broken; a parent loop ends there too.
    if (e != NO_ENTRY) verdict = chain.size() >= kMaxDepth ? 2 : state[e];
    // Goes from the top down, so one removed entry drops what hangs below it. For 5 under 3 under
    // 1 with 3 removed, 1 is kept and 3 and 5 are dropped.
    for (std::size_t k = chain.size(); k-- > 0;) {
      if (verdict == 1 && (s.flags[chain[k]] & ENTRY_REMOVED)) verdict = 2;
      state[chain[k]] = verdict;
    }
  }
  std::vector<std::uint32_t> renumber(n, NO_ENTRY);
  std::uint32_t kept = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    // The numbers are given out in a pass of their own, because a parent may have a higher number
    // than its child. A kept entry has a kept parent, so its new parent number is known when the
    // entry is copied.
    if (state[i] == 1) renumber[i] = kept++;
  }
  NameStore out(s.root, kept);
  out.names.reserve(s.names.size());
  for (std::uint32_t i = 0; i < n; ++i) {
    if (state[i] != 1) continue;
    const std::uint32_t p = s.parent[i] == NO_ENTRY ? NO_ENTRY : renumber[s.parent[i]];
    // Takes the raw bytes, not the text of entry_name, so a name that is not valid UTF-8 is
    // carried over unchanged.
    const std::uint32_t k = append_entry(out, {.name = s.raw_name(i), .size = static_cast<std::int64_t>(s.size[i]),
                                               .mtime = s.mtime[i], .ctime = s.ctime[i], .parent = p,
                                               .is_dir = s.is_dir(i), .listed = (s.flags[i] & ENTRY_LISTED) != 0});
    // append_entry turns a change time of 0 into the modification time; this puts the stored value
    // back.
    out.ctime[k] = s.ctime[i];
  }
  // Runs once the last entry is in place; until then the new store has no links and find_path
  // would answer none.
  build_tree_links(out);
  out.shrink_to_fit();
  return out;
}

}  // namespace sorvik::names
