// The on-disk NTFS structures this program reads, as bounds-checked views over bytes: the boot
// sector, file records with their update-sequence fixup, the attribute list of a record, run
// lists of non-resident attributes, and FILETIME values. Nothing here trusts a length or an
// offset read from the volume.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sorvik::volumes::ntfs {

inline std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// Attribute types read here.
inline constexpr std::uint32_t ATTR_STANDARD_INFORMATION = 0x10;
inline constexpr std::uint32_t ATTR_ATTRIBUTE_LIST = 0x20;
inline constexpr std::uint32_t ATTR_FILE_NAME = 0x30;
inline constexpr std::uint32_t ATTR_DATA = 0x80;
inline constexpr std::uint32_t ATTR_INDEX_ROOT = 0x90;
inline constexpr std::uint32_t ATTR_INDEX_ALLOCATION = 0xA0;
inline constexpr std::uint32_t ATTR_END = 0xFFFFFFFF;

inline constexpr std::uint32_t FILE_ATTRIBUTE_HIDDEN = 0x2;
inline constexpr std::uint32_t FILE_ATTRIBUTE_SYSTEM = 0x4;
inline constexpr std::uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;

inline constexpr std::uint32_t ROOT_RECORD = 5;
inline constexpr std::uint32_t EXTEND_RECORD = 11;
// Records 0 to 23 belong to the file system itself.
inline constexpr std::uint32_t FIRST_USER_RECORD = 24;

// The volume geometry from the boot sector and record 0.
struct MftGeometry {
  std::uint16_t bytes_per_sector = 0;
  std::uint64_t cluster_size = 0;
  std::uint64_t record_size = 0;
  std::uint64_t mft_start = 0;  // byte offset of the MFT's first cluster
  std::uint64_t mft_bytes = 0;  // data size of the MFT's unnamed $DATA
  std::uint64_t record_count = 0;
};

// The boot sector's geometry (all but mft_bytes and record_count), or none when the name
// "NTFS" is missing at offset 3, bytes per sector < 512, sectors per cluster = 0, the record
// size < 1024 or larger than a cluster, or a value overflows.
std::optional<MftGeometry> parse_boot_sector(std::span<const std::uint8_t> sector);

// The record size a boot-sector byte at 0x40 gives: v > 0 clusters, else 2^-v bytes when
// -v < 20, else 0.
std::uint64_t record_size_from_code(std::int8_t code, std::uint64_t cluster_size);

// Checks a file record's header and undoes its update-sequence fixup in place. False (the
// record is to be skipped) for a record shorter than 48 bytes, a signature other than "FILE",
// a bad update-sequence array, or a torn 512-byte block.
bool fix_file_record(std::span<std::uint8_t> record);
// The same for an index block ("INDX").
bool fix_index_block(std::span<std::uint8_t> block);

// Header fields of a fixed record.
inline bool record_in_use(std::span<const std::uint8_t> r) { return (le16(r.data() + 0x16) & 0x1) != 0; }
inline bool record_is_dir(std::span<const std::uint8_t> r) { return (le16(r.data() + 0x16) & 0x2) != 0; }
inline std::uint16_t record_sequence(std::span<const std::uint8_t> r) { return le16(r.data() + 0x10); }
inline std::uint64_t record_base_ref(std::span<const std::uint8_t> r) { return le64(r.data() + 0x20); }

// One attribute of a record: its bytes (header included) and the header fields.
struct Attribute {
  std::span<const std::uint8_t> bytes;
  std::uint32_t type = 0;
  bool non_resident = false;
  std::uint8_t name_length = 0;  // UTF-16 units

  std::uint32_t length() const { return static_cast<std::uint32_t>(bytes.size()); }
  // The attribute's name as UTF-16 units (empty when unnamed or out of bounds).
  std::u16string name() const;
  // The resident value, or none when it does not fit the attribute.
  std::optional<std::span<const std::uint8_t>> resident_value() const;
  // Non-resident header fields (0 when the attribute is too short to hold them).
  std::uint64_t lowest_vcn() const { return length() >= 0x18 ? le64(bytes.data() + 0x10) : 0; }
  std::uint64_t data_size() const { return length() >= 0x38 ? le64(bytes.data() + 0x30) : 0; }
  std::uint16_t runs_offset() const { return length() >= 0x22 ? le16(bytes.data() + 0x20) : 0; }
};

// How an attribute walk ended.
enum class WalkEnd : std::uint8_t {
  EndMarker,  // the type 0xFFFFFFFF
  NoRoom,     // fewer than 16 bytes left for another header
  Malformed,  // a length below 16 or past the record's end
  Stopped,    // the visitor asked to stop
};

// Visits the attributes of a fixed record in order, starting at the first-attribute offset.
// The visitor returns false to stop.
template <class Visit>
WalkEnd walk_attributes(std::span<const std::uint8_t> record, Visit&& visit) {
  std::size_t x = le16(record.data() + 0x14);
  const std::size_t size = record.size();
  while (x + 16 <= size) {
    const std::uint32_t type = le32(record.data() + x);
    if (type == ATTR_END) return WalkEnd::EndMarker;
    const std::uint32_t length = le32(record.data() + x + 4);
    if (length < 16 || length > size - x) return WalkEnd::Malformed;
    Attribute a;
    a.bytes = record.subspan(x, length);
    a.type = type;
    a.non_resident = record[x + 8] != 0;
    a.name_length = record[x + 9];
    if (!visit(static_cast<const Attribute&>(a))) return WalkEnd::Stopped;
    x += length;
  }
  return WalkEnd::NoRoom;
}

// One run of a non-resident attribute's data: `length` clusters from virtual cluster `vcn`,
// stored from logical cluster `lcn`, or not stored at all (sparse, read as zeros).
struct Run {
  std::uint64_t vcn = 0;
  std::int64_t lcn = 0;
  std::uint64_t length = 0;
  bool sparse = false;
};

// Decodes the run list of a non-resident attribute piece, its first run at `first_vcn`. The
// decoding stops, keeping the runs found so far, at the end marker, at the attribute's end, at a
// header byte above 0x8F, or at a count field of 0 or more than 8 bytes; `complete` tells
// whether it ended at the end marker.
struct RunList {
  std::vector<Run> runs;
  bool complete = false;
};
RunList decode_run_list(const Attribute& attribute, std::uint64_t first_vcn = 0);

// Unix seconds of a FILETIME (100 ns units since 1601), negative before 1970.
inline std::int64_t filetime_to_unix(std::uint64_t t) {
  return static_cast<std::int64_t>(t / 10000000u) - 11644473600LL;
}

// Appends n UTF-16LE units as UTF-8; an unpaired surrogate becomes U+FFFD and sets `unpaired`.
void append_utf16le(std::string& out, const std::uint8_t* units, std::size_t n, bool* unpaired = nullptr);

// A $FILE_NAME value: parent record, namespace and name.
struct FileName {
  std::uint64_t parent_ref = 0;
  std::uint8_t name_space = 0;  // 2: DOS short name
  const std::uint8_t* name = nullptr;
  std::size_t units = 0;
};
// The $FILE_NAME of a resident attribute, when its value is long enough for its name.
std::optional<FileName> read_file_name(const Attribute& attribute);

inline constexpr std::uint8_t NAMESPACE_DOS = 2;

}  // namespace sorvik::volumes::ntfs
