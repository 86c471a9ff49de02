// The records of the NTFS change journal ($Extend/$UsnJrnl, stream $J) in their published
// USN_RECORD_V2 and USN_RECORD_V3 layouts, and what each record means for the name index.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "volumes/volumes.h"

namespace sorvik::volumes::usn {

inline constexpr std::uint32_t REASON_DATA_OVERWRITE = 0x1;
inline constexpr std::uint32_t REASON_DATA_EXTEND = 0x2;
inline constexpr std::uint32_t REASON_DATA_TRUNCATION = 0x4;
inline constexpr std::uint32_t REASON_FILE_CREATE = 0x100;
inline constexpr std::uint32_t REASON_FILE_DELETE = 0x200;
inline constexpr std::uint32_t REASON_RENAME_OLD_NAME = 0x1000;
inline constexpr std::uint32_t REASON_RENAME_NEW_NAME = 0x2000;
inline constexpr std::uint32_t REASON_BASIC_INFO_CHANGE = 0x8000;
inline constexpr std::uint32_t REASON_HARD_LINK_CHANGE = 0x10000;
inline constexpr std::uint32_t REASON_CLOSE = 0x80000000;

// The journal is written in pages of this size; a record never crosses a page's end, and the
// rest of a page after its last record is zeros.
inline constexpr std::uint64_t kPage = 4096;

// One journal record, the fields this program uses.
struct UsnRecord {
  std::uint16_t major = 0;
  std::uint64_t file_ref = 0;  // low 64 bits of the file's identifier
  std::uint64_t file_ref_high = 0;
  std::uint64_t parent_ref = 0;
  std::uint64_t parent_ref_high = 0;
  std::uint32_t reason = 0;
  std::uint32_t attributes = 0;
  std::string name;       // UTF-8
  bool name_valid = true;  // false when the UTF-16 name held an unpaired surrogate
};

// Parses the records of `bytes` (from a record boundary to the end of what was read) until
// the end or a RecordLength of 0; `consumed` is set to the bytes taken. Records of another
// major version are skipped. A malformed record gives its error text and nothing is taken
// from the rest.
struct PageParse {
  std::vector<UsnRecord> records;
  std::size_t consumed = 0;
  bool hit_zero = false;  // stopped at a RecordLength of 0 (the page's padding)
  std::optional<std::string> error;
};
PageParse parse_usn_records(std::span<const std::uint8_t> bytes);

// What a record means: Remove, Upsert, or nothing.
std::optional<UsnChangeKind> classify_usn_record(std::uint32_t reason, std::uint32_t attributes);

// The journal's identity and valid range, from its $Max stream.
struct JournalMax {
  std::uint64_t journal_id = 0;
  std::int64_t lowest_valid_usn = 0;
};
std::optional<JournalMax> parse_journal_max(std::span<const std::uint8_t> value);

}  // namespace sorvik::volumes::usn
