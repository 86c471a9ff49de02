// Parsing the file records of one chunk of the master file table, and building the drive's
// name store from every chunk's parsed records: extension records and hard links brought
// together, DOS short names and repeated names dropped, the file system's own files, orphans,
// skipped folders and (on request) hidden items left out with everything below them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "names/store.h"

namespace sorvik::volumes::mft {

// What one file record in use gives.
struct RecordInfo {
  bool has_size = false;  // an unnamed $DATA (resident, or the first piece of a non-resident one)
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // Unix seconds; 0 without a usable $STANDARD_INFORMATION
  std::int64_t ctime = 0;
  std::uint32_t record = 0;
  std::uint32_t base = 0;  // = record for a base record
  std::uint32_t attributes = 0;
  bool is_dir = false;
};

struct NameInfo {
  std::uint32_t record_index = 0;  // into the batch's records
  std::uint32_t parent = 0;        // parent record number
  std::uint32_t offset = 0;        // into the batch's name text
  std::uint16_t length = 0;        // UTF-8 bytes
  bool is_dos = false;
};

// What one chunk gives, handed whole to the merger.
struct ParsedBatch {
  std::vector<RecordInfo> records;
  std::vector<NameInfo> names;
  std::string name_text;
  std::uint64_t examined = 0;  // whole records in the chunk, in use or not
};

// Parses `bytes` (a whole number of records, the first numbered `first_record`), repairing each
// record in place. Bad records are skipped one by one; nothing here fails.
ParsedBatch parse_chunk(std::span<std::uint8_t> bytes, std::uint64_t first_record, std::uint64_t record_size);

// Per-record state and every merged name of one scan, sized once for the record count.
class MergeState {
 public:
  explicit MergeState(std::uint64_t record_count);
  void merge(ParsedBatch batch);
  // The store of the merged records; `root` is the drive root text ending with "/".
  names::NameStore assemble(const std::string& root, bool skip_hidden, bool include_all) const;

  std::uint64_t record_count() const { return count_; }

 private:
  struct MergedName {
    std::uint32_t base;
    std::uint32_t parent;
    std::uint32_t offset;
    std::uint16_t length;
    bool is_dos;
  };
  std::vector<bool> duplicates() const;

  std::uint64_t count_;
  std::vector<std::uint8_t> is_dir_;
  std::vector<std::uint8_t> hidden_;
  std::vector<std::uint32_t> mtime_;
  std::vector<std::uint32_t> ctime_;
  std::vector<std::uint64_t> size_;
  std::vector<MergedName> names_;
  std::string text_;
  std::vector<std::uint32_t> second_look_;  // names from DOS entries or extension records
};

}  // namespace sorvik::volumes::mft
