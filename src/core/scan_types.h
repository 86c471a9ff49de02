// Values that a drive scan hands out: a volume's change-journal position and the entries of a
// scan listing.
#pragma once

#include <cstdint>
#include <string>

namespace sorvik::volumes {

// A volume's position in its change journal.
struct JournalPosition {
  std::uint64_t journal_id = 0;  // identity of the volume's current journal
  std::int64_t next_usn = 0;     // sequence number of the next record to read
  bool operator==(const JournalPosition&) const = default;
};

// One entry of a scan listing.
struct ScanEntry {
  std::string path;         // full path, UTF-8: the drive root and the components joined by "/"
  std::uint64_t size = 0;   // bytes; 0 for folders
  std::int64_t mtime = 0;   // Unix seconds
  std::int64_t ctime = 0;   // Unix seconds (creation time)
  bool is_dir = false;
  bool operator==(const ScanEntry&) const = default;
};

}  // namespace sorvik::volumes
