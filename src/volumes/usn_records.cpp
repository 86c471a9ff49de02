// Journal record parsing and classification.
#include "volumes/usn_records.h"

#include "volumes/ntfs_format.h"

namespace sorvik::volumes::usn {

using ntfs::le16;
using ntfs::le32;
using ntfs::le64;

// Turns raw journal bytes into records, decides what a record means for the index, and decodes the
// $Max stream. The catch-up gives the parser the rest of one page, then advances by `consumed`, or
// to the page's end after `hit_zero`, and passes each record's reason and attributes to the
// classifier. The functions share no state.
PageParse parse_usn_records(std::span<const std::uint8_t> bytes) {
  PageParse out;
  std::size_t at = 0;
  // Eight bytes cover the length and the major version, the two fields read before the record's
  // size is checked.
  while (at < bytes.size() && bytes.size() - at >= 8) {
    const std::uint8_t* r = bytes.data() + at;
    const std::size_t remaining = bytes.size() - at;
    const std::uint32_t length = le32(r);
    // A zero length has to stop the loop here: it would pass the next two checks, and under a
    // skipped version `at` would never advance.
    if (length == 0) {
      out.hit_zero = true;
      break;
    }
    const std::uint16_t major = le16(r + 4);
    if (length > remaining) {
      // Records parsed before the bad one stay in `out` while `consumed` stays 0, so callers must
      // test `error` first.
      out.error = "RecordLength exceeds the bytes actually returned";
      return out;
    }
    if (length % 8 != 0) {
      out.error = "RecordLength is not a multiple of 8";
      return out;
    }
    if (major == 2 || major == 3) {
      const bool v3 = major == 3;
      // The last fixed field read ends at byte 60 in V2 and 76 in V3, so these minimums keep the
      // reads below inside the record.
      if (length < (v3 ? 80u : 64u)) {
        out.error = v3 ? "V3 record shorter than USN_RECORD_V3" : "V2 record shorter than USN_RECORD_V2";
        return out;
      }
      UsnRecord rec;
      rec.major = major;
      rec.file_ref = le64(r + 8);
      rec.file_ref_high = v3 ? le64(r + 16) : 0;
      rec.parent_ref = le64(r + (v3 ? 24 : 16));
      rec.parent_ref_high = v3 ? le64(r + 32) : 0;
      rec.reason = le32(r + (v3 ? 56 : 40));
      rec.attributes = le32(r + (v3 ? 68 : 52));
      const std::size_t name_length = le16(r + (v3 ? 72 : 56));
      const std::size_t name_offset = le16(r + (v3 ? 74 : 58));
      if (name_offset + name_length > length) {
        out.error = "FileNameOffset/FileNameLength exceeds the record's own RecordLength";
        return out;
      }
      bool unpaired = false;
      ntfs::append_utf16le(rec.name, r + name_offset, name_length / 2, &unpaired);
      // Halving an odd byte length drops the last byte, so such a name counts as invalid too.
      rec.name_valid = !unpaired && name_length % 2 == 0;
      out.records.push_back(std::move(rec));
    }
    at += length;
  }
  out.consumed = at;
  return out;
}

std::optional<UsnChangeKind> classify_usn_record(std::uint32_t reason, std::uint32_t attributes) {
  // Tested before the close bit, so a record carrying the old name removes that path even while
  // the file is still open.
  if (reason & REASON_RENAME_OLD_NAME) return UsnChangeKind::Remove;
  if (!(reason & REASON_CLOSE)) return std::nullopt;
  // Reasons accumulate until the close, so deletion must win over creation: 0x80000300 (close,
  // delete, create) gives Remove.
  if (reason & REASON_FILE_DELETE) return UsnChangeKind::Remove;
  const bool dir = (attributes & ntfs::FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (dir && (reason & (REASON_FILE_CREATE | REASON_RENAME_NEW_NAME))) return UsnChangeKind::Upsert;
  constexpr std::uint32_t file_changes = REASON_DATA_OVERWRITE | REASON_DATA_EXTEND | REASON_DATA_TRUNCATION |
                                         REASON_FILE_CREATE | REASON_RENAME_NEW_NAME | REASON_BASIC_INFO_CHANGE |
                                         REASON_HARD_LINK_CHANGE;
  if (!dir && (reason & file_changes)) return UsnChangeKind::Upsert;
  return std::nullopt;
}

std::optional<JournalMax> parse_journal_max(std::span<const std::uint8_t> value) {
  if (value.size() < 32) return std::nullopt;
  JournalMax m;
  m.journal_id = le64(value.data() + 16);
  m.lowest_valid_usn = static_cast<std::int64_t>(le64(value.data() + 24));
  return m;
}

}  // namespace sorvik::volumes::usn
