// Reading files of an NTFS volume by record number: records, attribute lists, streams, indexes.
#include "volumes/ntfs_volume.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace sorvik::volumes::ntfs {
namespace {

constexpr std::size_t kBootSectorRead = 4096;
// Bounds on what one lookup reads, so a damaged volume cannot make it run for ever.
constexpr std::size_t kMaxExtensionRecords = 4096;
constexpr std::uint64_t kMaxAttributeList = 4u << 20;
constexpr std::uint64_t kMaxIndexBytes = 256u << 20;

// Returns a copy of the value, so it does not depend on the record's memory. The limit applies
// only to non-resident values; a resident one is already bounded by its attribute.
Result<std::vector<std::uint8_t>> read_small_value(const NtfsVolume& v, const FileAttributes& f, const Attribute& a,
                                                   std::uint64_t limit) {
  if (!a.non_resident) {
    const auto value = a.resident_value();
    if (!value) return fail(AppError::io("malformed resident attribute"));
    return std::vector<std::uint8_t>(value->begin(), value->end());
  }
  // A file made of this single piece lets stream() and read_stream do the work. The piece must
  // therefore start at VCN 0 and map the whole value by itself.
  FileAttributes one;
  one.attributes.push_back(a);
  auto s = v.stream(one, a.type, a.name());
  if (!s) return fail(s.error());
  // Checked before the vector is made, because the size comes from the volume and would otherwise
  // decide how much memory is asked for.
  if (s->data_size > limit) return fail(AppError::io("attribute too large"));
  std::vector<std::uint8_t> out(s->data_size);
  auto st = v.read_stream(*s, 0, out);
  if (!st) return fail(st.error());
  (void)f;
  return out;
}

// Folds only the ASCII letters: "README" matches "readme", but "É" does not match "é".
bool iequal_units(const std::uint8_t* le_units, std::size_t n, std::u16string_view name) {
  if (n != name.size()) return false;
  for (std::size_t k = 0; k < n; ++k) {
    char16_t a = static_cast<char16_t>(le16(le_units + 2 * k));
    char16_t b = name[k];
    if (a >= u'a' && a <= u'z') a = static_cast<char16_t>(a - 32);
    if (b >= u'a' && b <= u'z') b = static_cast<char16_t>(b - 32);
    if (a != b) return false;
  }
  return true;
}

// Searches the index entries in bytes [begin, end) of `block` for the name.
std::optional<std::uint64_t> search_entries(std::span<const std::uint8_t> block, std::size_t begin, std::size_t end,
                                            std::u16string_view name) {
  // The end comes from an on-disk header and may lie past the block. A begin beyond it just leaves
  // the loop unentered.
  end = std::min(end, block.size());
  std::size_t pos = begin;
  while (pos + 16 <= end) {
    const std::uint8_t* e = block.data() + pos;
    const std::uint16_t length = le16(e + 8);
    const std::uint16_t key_length = le16(e + 10);
    const std::uint16_t flags = le16(e + 12);
    // The minimum of 16 also makes pos move forward, so a zero length cannot loop for ever.
    if (length < 16 || length > end - pos) return std::nullopt;
    if (flags & 0x2) return std::nullopt;  // the last entry carries no key
    // A key of 0x42 bytes holds the fixed part of a $FILE_NAME, so the name length at 0x40 and the
    // namespace at 0x41 can be read.
    if (key_length >= 0x42 && 16u + key_length <= length) {
      const std::uint8_t* key = e + 16;
      const std::size_t units = key[0x40];
      if (0x42 + 2 * units <= key_length && key[0x41] != NAMESPACE_DOS && iequal_units(key + 0x42, units, name)) {
        // This is the whole file reference, sequence number included, not a bare record number.
        return le64(e);
      }
    }
    pos += length;
  }
  return std::nullopt;
}

// The pointer leads into f.attributes and is lost when that vector grows. file_attributes
// therefore finishes with the attribute list before it adds attributes from other records.
const Attribute* find_attribute(const FileAttributes& f, std::uint32_t type, std::u16string_view name) {
  for (const auto& a : f.attributes) {
    if (a.type == type && a.name() == name) return &a;
  }
  return nullptr;
}

}  // namespace

std::optional<MftLayout> read_mft_layout(std::span<const std::uint8_t> record0) {
  std::optional<Attribute> data;
  const WalkEnd end = walk_attributes(record0, [&](const Attribute& a) {
    if (a.type == ATTR_DATA && a.non_resident && a.name_length == 0) {
      data = a;
      return false;
    }
    return true;
  });
  // Stopped is the only ending that means the attribute was found; reaching the end marker or a
  // malformed attribute gives none.
  if (end != WalkEnd::Stopped || !data) return std::nullopt;
  MftLayout layout;
  layout.data_size = data->data_size();
  for (const Run& r : decode_run_list(*data).runs) {
    if (!r.sparse) layout.extents.push_back({r.lcn, r.length});
  }
  return layout;
}

Result<NtfsVolume> NtfsVolume::open(const std::string& device, int* error_number) {
  auto raw = RawVolume::open(device, error_number);
  if (!raw) return fail(raw.error());
  auto boot = raw->read_aligned_buffer(0, kBootSectorRead);
  if (!boot) return fail(boot.error());
  auto g = parse_boot_sector(boot->span());
  if (!g) return fail(AppError::io("not an NTFS volume"));
  // Reads at least one whole sector: 1024-byte records on 4096-byte sectors need a 4096-byte read,
  // of which only the first record_size bytes are then checked and repaired.
  const std::size_t length = std::max<std::uint64_t>(g->record_size, g->bytes_per_sector);
  auto rec = raw->read_aligned_buffer(g->mft_start, length);
  if (!rec) return fail(rec.error());
  const auto record0 = rec->span().first(g->record_size);
  if (!fix_file_record(record0)) return fail(AppError::io("the master file table's own record is damaged"));
  auto layout = read_mft_layout(record0);
  if (!layout) return fail(AppError::io("the master file table's own record has no data attribute"));
  g->mft_bytes = layout->data_size;
  // The division drops a partial record at the end, which keeps every record number below
  // record_count inside mft_bytes.
  g->record_count = g->mft_bytes / g->record_size;
  return NtfsVolume(std::move(*raw), *g, std::move(layout->extents));
}

Result<std::vector<std::uint8_t>> NtfsVolume::read_record(std::uint64_t number) const {
  const auto& g = geometry_;
  if (number >= g.record_count) return fail(AppError::io(fmt::format("record {} lies past the MFT", number)));
  std::uint64_t want = number * g.record_size;  // cannot overflow: record_count * record_size <= mft_bytes
  for (const MftExtent& e : extents_) {
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(e.count, g.cluster_size, &bytes)) break;
    // want becomes relative to the extent that holds it. Record 5000 of 1024 bytes is at
    // 5,120,000; a first extent of 1000 clusters of 4096 bytes takes off 4,096,000 and leaves
    // 1,024,000 into the second.
    if (want >= bytes) {
      want -= bytes;
      continue;
    }
    std::uint64_t at = 0;
    // A record that would cross the end of its extent is refused, since the single read below
    // needs its bytes to be contiguous.
    if (e.start < 0 || bytes - want < g.record_size ||
        __builtin_mul_overflow(static_cast<std::uint64_t>(e.start), g.cluster_size, &at) ||
        __builtin_add_overflow(at, want, &at)) {
      break;
    }
    std::vector<std::uint8_t> rec(g.record_size);
    auto st = raw_.read_exact(at, rec);
    if (!st) return fail(st.error());
    if (!fix_file_record(rec)) return fail(AppError::io(fmt::format("record {} is damaged", number)));
    return rec;
  }
  return fail(AppError::io(fmt::format("record {} is not mapped", number)));
}

Result<FileAttributes> NtfsVolume::file_attributes(std::uint64_t number, std::uint16_t sequence) const {
  auto base = read_record(number);
  if (!base) return fail(base.error());
  // A non-zero base reference marks an extension record, which is not a file of its own. A
  // sequence of 0 accepts whatever file holds the record now; another value must match, so a
  // reused record is not taken for the old file.
  if (!record_in_use(*base) || record_base_ref(*base) != 0 || (sequence != 0 && record_sequence(*base) != sequence)) {
    return fail(AppError::io(fmt::format("record {} is not that file", number)));
  }
  FileAttributes f;
  f.is_dir = record_is_dir(*base);
  f.records.reserve(1);
  // The attributes are views into these bytes. Moving a vector keeps its heap storage, so the
  // views stay valid when f.records grows later or f itself is moved.
  f.records.push_back(std::move(*base));
  walk_attributes(f.records.front(), [&](const Attribute& a) {
    f.attributes.push_back(a);
    return true;
  });
  const Attribute* list = find_attribute(f, ATTR_ATTRIBUTE_LIST, u"");
  if (list == nullptr) return f;

  auto bytes = read_small_value(*this, f, *list, kMaxAttributeList);
  if (!bytes) return fail(bytes.error());
  // One extension record can hold several listed attributes; the set has it read once and its
  // attributes added once.
  std::set<std::uint64_t> segments;
  for (std::size_t pos = 0; pos + 0x1A <= bytes->size();) {
    const std::uint16_t length = le16(bytes->data() + pos + 4);
    // A malformed entry ends the list, but the segments gathered so far are still used.
    if (length < 0x1A || length > bytes->size() - pos) break;
    const std::uint64_t segment = ref_record(le64(bytes->data() + pos + 0x10));
    if (segment != number) segments.insert(segment);
    if (segments.size() > kMaxExtensionRecords) return fail(AppError::io("attribute list too long"));
    pos += length;
  }
  for (const std::uint64_t s : segments) {
    auto ext = read_record(s);
    // An extension record counts only if it points back to this file; others are skipped without
    // an error. A piece of a stream lost this way shows up in stream() as a gap or as missing
    // coverage.
    if (!ext || !record_in_use(*ext) || ref_record(record_base_ref(*ext)) != number) continue;
    f.records.push_back(std::move(*ext));
    walk_attributes(f.records.back(), [&](const Attribute& a) {
      if (a.type != ATTR_ATTRIBUTE_LIST) f.attributes.push_back(a);
      return true;
    });
  }
  return f;
}

Result<Stream> NtfsVolume::stream(const FileAttributes& file, std::uint32_t type, std::u16string_view name) const {
  std::vector<const Attribute*> pieces;
  for (const auto& a : file.attributes) {
    // Resident attributes are left out, so a stream stored inside its record gives "no such
    // stream" here; read_small_value handles that case before calling.
    if (a.type == type && a.non_resident && a.name() == name) pieces.push_back(&a);
  }
  if (pieces.empty()) return fail(AppError::io("no such stream"));
  // The pieces arrive in record order, which need not be their order within the stream.
  std::sort(pieces.begin(), pieces.end(),
            [](const Attribute* a, const Attribute* b) { return a->lowest_vcn() < b->lowest_vcn(); });
  Stream s;
  std::uint64_t next_vcn = 0;
  for (const Attribute* a : pieces) {
    // Each piece must start where the runs before it ended: a second piece at VCN 128 needs
    // exactly 128 clusters from the first. The first must start at 0, which is also where the
    // stream's size is taken from.
    if (a->lowest_vcn() != next_vcn) return fail(AppError::io("the stream's run lists do not join"));
    if (a->lowest_vcn() == 0) s.data_size = a->data_size();
    for (const Run& r : decode_run_list(*a, next_vcn).runs) {
      // Empty runs would share their VCN with the next run; without them the starts rise strictly,
      // as the binary search in read_stream needs.
      if (r.length == 0) continue;
      if (__builtin_add_overflow(next_vcn, r.length, &next_vcn)) return fail(AppError::io("malformed run list"));
      s.runs.push_back(r);
    }
  }
  std::uint64_t mapped = 0;
  // A size of 10,000 bytes with 4096-byte clusters needs 3 mapped clusters. Since the whole mapped
  // length fits 64 bits, read_stream can multiply the end of a run by the cluster size without
  // overflow.
  if (__builtin_mul_overflow(next_vcn, geometry_.cluster_size, &mapped) || mapped < s.data_size) {
    return fail(AppError::io("the stream's runs do not cover its size"));
  }
  return s;
}

// Fills out run by run. After an error, the front part of out may already have been written.
Status NtfsVolume::read_stream(const Stream& s, std::uint64_t offset, std::span<std::uint8_t> out) const {
  const std::uint64_t cs = geometry_.cluster_size;
  if (offset > s.data_size || out.size() > s.data_size - offset) return fail(AppError::io("read past the stream's end"));
  std::size_t done = 0;
  while (done < out.size()) {
    const std::uint64_t at = offset + done;
    const std::uint64_t vcn = at / cs;
    // Finds the first run starting after vcn, so the one before it is the only candidate. With
    // runs at VCN 0 and 4, cluster 5 gives the end of the list and thus the run at 4.
    auto it = std::upper_bound(s.runs.begin(), s.runs.end(), vcn, [](std::uint64_t v, const Run& r) { return v < r.vcn; });
    if (it == s.runs.begin()) return fail(AppError::io("unmapped stream range"));
    const Run& r = *std::prev(it);
    if (vcn >= r.vcn + r.length) return fail(AppError::io("unmapped stream range"));
    const std::uint64_t run_end = (r.vcn + r.length) * cs;
    // Stops at the run's end, because the next run may lie elsewhere on the volume.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size() - done, run_end - at));
    if (r.sparse) {
      std::fill_n(out.data() + done, n, std::uint8_t{0});
    } else {
      std::uint64_t physical = 0;
      if (r.lcn < 0 || __builtin_mul_overflow(static_cast<std::uint64_t>(r.lcn), cs, &physical) ||
          __builtin_add_overflow(physical, at - r.vcn * cs, &physical)) {
        return fail(AppError::io("run outside the volume"));
      }
      auto st = raw_.read_exact(physical, out.subspan(done, n));
      if (!st) return st;
    }
    done += n;
  }
  return {};
}

Result<std::optional<std::uint64_t>> NtfsVolume::find_in_folder(const FileAttributes& folder,
                                                                std::u16string_view name) const {
  const Attribute* root = find_attribute(folder, ATTR_INDEX_ROOT, u"$I30");
  if (root == nullptr) return fail(AppError::io("folder without an index"));
  const auto value = root->resident_value();
  // 16 bytes of index root and 16 bytes of index header must be there, which covers the reads from
  // header below.
  if (!value || value->size() < 32) return fail(AppError::io("malformed index root"));
  const std::uint32_t block_size = le32(value->data() + 8);
  const auto header = value->subspan(16);
  // Both offsets count from the header, not from the value's start, hence the subspan passed as
  // the block.
  if (auto hit = search_entries(header, le32(header.data()), le32(header.data() + 4), name)) return hit;
  // Without this flag there are no index blocks, so the name is not in the folder. An empty
  // optional says so; an error means that the index could not be read.
  if ((header[12] & 0x1) == 0) return std::optional<std::uint64_t>();

  const Attribute* alloc = find_attribute(folder, ATTR_INDEX_ALLOCATION, u"$I30");
  if (alloc == nullptr || block_size < 0x28 || block_size > (1u << 20)) return fail(AppError::io("malformed index"));
  auto s = stream(folder, ATTR_INDEX_ALLOCATION, u"$I30");
  if (!s) return fail(s.error());
  const std::uint64_t total = std::min(s->data_size, kMaxIndexBytes);
  std::vector<std::uint8_t> block(block_size);
  // Goes through the blocks in stored order instead of following the tree, so the search does not
  // depend on the volume's sort order or child pointers.
  for (std::uint64_t at = 0; at + block_size <= total; at += block_size) {
    auto st = read_stream(*s, at, block);
    if (!st) return fail(st.error());
    // One block without a valid signature or fixup does not end the search. The names in it are
    // not seen, and the next read overwrites the buffer.
    if (!fix_index_block(block)) continue;
    const auto head = std::span<const std::uint8_t>(block).subspan(0x18);
    if (auto hit = search_entries(head, le32(head.data()), le32(head.data() + 4), name)) return hit;
  }
  return std::optional<std::uint64_t>();
}

}  // namespace sorvik::volumes::ntfs
