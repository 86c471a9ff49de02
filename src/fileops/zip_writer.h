// A streaming ZIP writer for archives we make ourselves: Deflate entries written straight into
// a seekable file, each entry's sizes and checksum patched into its local header when it ends
// (no data descriptors), the entry being written can be cut off again, and the central
// directory gets ZIP64 records only when the archive as a whole passes the classic limits. The
// file is a bounded_io::OpenFile, so an archive on a share that stops answering fails its writes
// rather than holding the thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/errors.h"
#include "platform/bounded_io/open_file.h"

struct z_stream_s;

namespace sorvik::fileops {

// An MS-DOS date and time pair, two-second steps, 1980 to 2107.
struct DosTime {
  std::uint16_t time = 0;
  std::uint16_t date = 0;
};

// The DOS fields of a Unix time read as UTC; times before 1980 give 1980-01-01 00:00.
DosTime dos_time_utc(std::int64_t unix_seconds);

class ZipWriter {
 public:
  // Largest amount of file data one entry holds (no ZIP64 for entries).
  static constexpr std::uint64_t MAX_ENTRY_BYTES = 0xFFFFFFFFu;

  // Writes into the file (open for reading and writing, positioned at its start), which it does
  // not own; the descriptor form writes into a descriptor of the caller's.
  explicit ZipWriter(bounded_io::OpenFile& file, int level = 6);
  explicit ZipWriter(int fd, int level = 6);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Starts a Deflate entry named by these bytes; the UTF-8 flag is set when the name is UTF-8
  // and not plain ASCII (a name that is not UTF-8 is stored as it is, without the flag).
  Status start_entry(const std::string& name, DosTime when);
  // Appends file data to the started entry. Data past MAX_ENTRY_BYTES is refused.
  Status write(std::span<const char> data);
  // Ends the started entry: flushes the compressor and patches the local header.
  Status finish_entry();
  // Drops the entry being written: the file is cut back to where it began and it never
  // reaches the directory. A no-op without a started entry.
  Status remove_entry();
  // Writes the central directory and the end records. The writer is done afterwards.
  Status finish();

  bool entry_open() const { return open_; }

 private:
  struct Record {
    std::string name;
    DosTime when;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
  };

  Status put(const void* data, std::size_t len);  // buffered append at the current end
  Status flush();
  Status deflate_some(int flush_mode);
  Status patch_local_header(const Record& r);
  void end_stream();

  AppError sys_error(std::string_view what, int err) const;

  bounded_io::OpenFile own_;  // the descriptor form's
  bounded_io::OpenFile& file_;
  int level_;
  std::uint64_t end_ = 0;  // bytes of the archive written or buffered so far
  std::vector<char> out_;  // pending bytes at the archive's end
  std::vector<Record> records_;
  Record current_;
  bool open_ = false;
  bool finished_ = false;
  z_stream_s* z_ = nullptr;
};

}  // namespace sorvik::fileops
