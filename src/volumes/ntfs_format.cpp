// Bounds-checked readers of the NTFS on-disk structures.
#include "volumes/ntfs_format.h"

#include "text/utf8.h"

namespace sorvik::volumes::ntfs {
namespace {

constexpr std::size_t kBlock = 512;

// The update-sequence fixup shared by file records and index blocks: the last two bytes of
// every 512-byte block hold the sequence number on disk and get their saved value back.
bool apply_fixup(std::span<std::uint8_t> r, std::size_t usa_offset, std::size_t usa_count) {
  // The count includes the sequence number itself, so a 1024-byte record with two blocks has a
  // count of 3. Zero would make the subtraction below wrap.
  if (usa_count == 0) return false;
  if (usa_offset + 2 * usa_count > r.size()) return false;
  if (kBlock * (usa_count - 1) > r.size()) return false;
  if (usa_count == 1) return true;
  const std::uint16_t seq = le16(r.data() + usa_offset);
  for (std::size_t k = 1; k < usa_count; ++k) {
    // k = 1 gives bytes 510 and 511, k = 2 gives 1022 and 1023.
    std::uint8_t* tail = r.data() + kBlock * k - 2;
    // A block whose tail differs was not written together with the rest. Blocks before it have
    // already been changed, so after false the record must not be used, nor may the fixup be run
    // again on repaired bytes.
    if (le16(tail) != seq) return false;
    std::memcpy(tail, r.data() + usa_offset + 2 * k, 2);
  }
  return true;
}

// The array length 5 is four letters and the terminating zero, of which four are compared.
// min_size must be at least 8, because the two header fields below are read without another check.
bool fix_signed(std::span<std::uint8_t> r, const char (&signature)[5], std::size_t min_size) {
  if (r.size() < min_size) return false;
  if (std::memcmp(r.data(), signature, 4) != 0) return false;
  return apply_fixup(r, le16(r.data() + 4), le16(r.data() + 6));
}

}  // namespace

std::uint64_t record_size_from_code(std::int8_t code, std::uint64_t cluster_size) {
  if (code > 0) return static_cast<std::uint64_t>(code) * cluster_size;
  // The byte 0xF6 is -10 and gives 1024. Widening to int first lets -128 be negated; a shift of 20
  // or more gives 0, which parse_boot_sector rejects as below 1024.
  const int shift = -static_cast<int>(code);
  return shift < 20 ? (std::uint64_t{1} << shift) : 0;
}

std::optional<MftGeometry> parse_boot_sector(std::span<const std::uint8_t> s) {
  if (s.size() < 0x48) return std::nullopt;
  if (std::memcmp(s.data() + 3, "NTFS", 4) != 0) return std::nullopt;
  MftGeometry g;
  g.bytes_per_sector = le16(s.data() + 0x0B);
  const std::uint8_t sectors_per_cluster = s[0x0D];
  if (g.bytes_per_sector < 512 || sectors_per_cluster == 0) return std::nullopt;
  g.cluster_size = static_cast<std::uint64_t>(g.bytes_per_sector) * sectors_per_cluster;
  g.record_size = record_size_from_code(static_cast<std::int8_t>(s[0x40]), g.cluster_size);
  // A record no larger than a cluster lies whole in the MFT's first cluster, so NtfsVolume::open
  // can read record 0 from mft_start without knowing the extents.
  if (g.record_size < 1024 || g.record_size > g.cluster_size) return std::nullopt;
  const std::uint64_t mft_lcn = le64(s.data() + 0x30);
  if (__builtin_mul_overflow(mft_lcn, g.cluster_size, &g.mft_start)) return std::nullopt;
  return g;
}

bool fix_file_record(std::span<std::uint8_t> record) { return fix_signed(record, "FILE", 48); }
bool fix_index_block(std::span<std::uint8_t> block) { return fix_signed(block, "INDX", 0x28); }

std::u16string Attribute::name() const {
  if (name_length == 0 || length() < 0x0C) return {};
  const std::size_t off = le16(bytes.data() + 0x0A);
  if (off + 2 * static_cast<std::size_t>(name_length) > length()) return {};
  std::u16string out;
  out.reserve(name_length);
  for (std::size_t k = 0; k < name_length; ++k) out.push_back(static_cast<char16_t>(le16(bytes.data() + off + 2 * k)));
  return out;
}

std::optional<std::span<const std::uint8_t>> Attribute::resident_value() const {
  if (non_resident || length() < 20) return std::nullopt;
  const std::size_t value_length = le32(bytes.data() + 0x10);
  const std::size_t value_offset = length() >= 22 ? le16(bytes.data() + 0x14) : 0;
  // The offset is checked first so that the subtraction cannot wrap; adding the two values from
  // the volume is avoided altogether.
  if (value_offset > length() || value_length > length() - value_offset) return std::nullopt;
  return bytes.subspan(value_offset, value_length);
}

// Each run is a header byte, a length and a signed step from the previous stored run. The bytes 11
// 08 64 11 04 F6 00 give 8 clusters at LCN 100 for VCN 0, then 4 clusters at LCN 90 for VCN 8,
// since F6 is -10.
RunList decode_run_list(const Attribute& a, std::uint64_t first_vcn) {
  RunList out;
  const std::size_t end = a.length();
  std::size_t pos = a.runs_offset();
  std::uint64_t vcn = first_vcn;
  std::int64_t lcn = 0;
  while (pos < end) {
    const std::uint8_t header = a.bytes[pos];
    if (header == 0) {
      out.complete = true;
      break;
    }
    const std::size_t count_bytes = header & 0x0F;
    const std::size_t offset_bytes = header >> 4;
    if (header > 0x8F || count_bytes == 0 || count_bytes > 8) break;
    if (pos + 1 + count_bytes + offset_bytes > end) break;
    const std::uint8_t* p = a.bytes.data() + pos + 1;
    std::uint64_t count = 0;
    for (std::size_t k = 0; k < count_bytes; ++k) count |= static_cast<std::uint64_t>(p[k]) << (8 * k);
    Run run;
    run.vcn = vcn;
    run.length = count;
    if (offset_bytes == 0) {
      // No offset field means no clusters on disk. lcn stays as it was, so the next stored run's
      // step counts from the last stored one.
      run.sparse = true;
    } else {
      std::uint64_t delta = 0;
      for (std::size_t k = 0; k < offset_bytes; ++k) delta |= static_cast<std::uint64_t>(p[count_bytes + k]) << (8 * k);
      // Copies the sign bit of the top byte into the higher bytes. Eight-byte steps are left out
      // because they are full already and a shift by 64 is undefined.
      if (offset_bytes < 8 && (p[count_bytes + offset_bytes - 1] & 0x80)) delta |= ~std::uint64_t{0} << (8 * offset_bytes);
      // Wrapping arithmetic: a hostile run list must not overflow a signed value.
      lcn = static_cast<std::int64_t>(static_cast<std::uint64_t>(lcn) + delta);
      // The sum can be negative on a damaged volume; it is kept as it is, and read_stream and
      // mft_reader refuse it when they turn it into a byte offset.
      run.lcn = lcn;
    }
    out.runs.push_back(run);
    vcn += count;
    pos += 1 + count_bytes + offset_bytes;
  }
  return out;
}

void append_utf16le(std::string& out, const std::uint8_t* units, std::size_t n, bool* unpaired) {
  for (std::size_t k = 0; k < n; ++k) {
    const char32_t u = le16(units + 2 * k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < n) {
      const char32_t low = le16(units + 2 * (k + 1));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The extra step of k then passes over
        // the low half.
        text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++k;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      text::append_utf8(out, text::kReplacement);
      // The flag is only ever set, so the caller must clear it beforehand. After a lone high
      // surrogate the next unit is still examined by itself.
      if (unpaired != nullptr) *unpaired = true;
      continue;
    }
    text::append_utf8(out, u);
  }
}

std::optional<FileName> read_file_name(const Attribute& a) {
  if (a.type != ATTR_FILE_NAME || a.length() < 20) return std::nullopt;
  const auto value = a.resident_value();
  if (!value || value->size() < 66) return std::nullopt;
  FileName f;
  f.units = (*value)[0x40];
  if (66 + 2 * f.units > value->size()) return std::nullopt;
  f.parent_ref = le64(value->data());
  f.name_space = (*value)[0x41];
  // Points into the record's own bytes, so the FileName may not outlive them. The check above
  // proves the units fit: a name of 5 units needs a value of 76 bytes.
  f.name = value->data() + 0x42;
  return f;
}

}  // namespace sorvik::volumes::ntfs
