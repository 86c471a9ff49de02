// The scan listing: the line-oriented text in which a drive's entries cross a process boundary
// (the service's SCAN answer, the file of the elevated one-shot scan). UTF-8, every line ended
// by "\n": the journal position ("{id} {usn}" or "-"), one line per entry ("d\t{mtime}\t{ctime}\t{path}"
// for a folder, "{size}\t{mtime}\t{ctime}\t{path}" for a file), and the end line ".".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/scan_types.h"

namespace sorvik::volumes {

struct ScanListing {
  std::vector<ScanEntry> entries;          // in the order of the listing
  std::optional<JournalPosition> position;  // none when the writer had none
};

// Writes the listing to `fd` through an 8 KiB buffer, skipping entries whose path holds a TAB,
// LF or CR, a path that is not valid UTF-8 written with U+FFFD in place of its bad bytes.
// False at the first write error, which leaves the listing without its end line.
bool write_scan_listing(int fd, const std::optional<JournalPosition>& position,
                        const std::vector<ScanEntry>& entries);

// One line of input without its line end, none at the end of input; an error (a failed read,
// bytes that are not UTF-8) rejects the listing.
struct LineRead {
  enum class Status : std::uint8_t { Line, End, Error } status = Status::End;
  std::string text;
};
using LineSource = std::function<LineRead()>;

// Reads a listing up to and including "."; none when it is malformed or ends early (a listing
// is taken whole or not at all). CR LF line ends read as LF.
std::optional<ScanListing> parse_scan_listing(const LineSource& next_line);
std::optional<ScanListing> parse_scan_listing(std::string_view text);

// Lines of a descriptor through an 8 KiB buffer (the listing file, a socket after its first
// answer line). The descriptor stays owned by the caller.
class FdLineReader {
 public:
  explicit FdLineReader(int fd) : fd_(fd) {}
  LineRead next();
  LineSource source() { return [this] { return next(); }; }

 private:
  int fd_;
  std::string buf_;
  std::size_t at_ = 0;
  bool eof_ = false;
};

}  // namespace sorvik::volumes
