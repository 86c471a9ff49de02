// The scan listing's writer and reader.
#include "volumes/scan_listing.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "core/fd_io.h"
#include "text/utf8.h"

namespace sorvik::volumes {
namespace {

// Turns scan entries into listing text and back. Writing goes through ListingWriter, which gathers
// lines into larger writes and refuses further output after a failure. Reading pulls lines from a
// LineSource, backed either by a string or by FdLineReader; both cut lines with split_line, so
// they treat line ends and bad UTF-8 alike. The end line is written last and required by the
// parser, which is how a truncated listing is told from a complete one.
constexpr std::size_t kBuffer = 8 * 1024;
// A longer line is no listing line (a path is at most a few KiB).
constexpr std::size_t kMaxLine = 1 << 20;

// Buffered writes that stop at the first error.
class ListingWriter {
 public:
  explicit ListingWriter(int fd) : fd_(fd) { buf_.reserve(kBuffer); }
  bool write(std::string_view text) {
    if (failed_) return false;
    // With 8000 bytes held, a 300-byte line would make 8300, over 8192, so the held bytes go out
    // first. That also keeps the order right when the next line writes a large text directly.
    if (buf_.size() + text.size() > kBuffer && !flush()) return false;
    if (text.size() >= kBuffer) return write_through(text);
    buf_.append(text);
    return true;
  }
  bool flush() {
    if (failed_) return false;
    const bool ok = write_through(buf_);
    // Cleared after a failure too; failed_ keeps later calls from writing anything more.
    buf_.clear();
    return ok;
  }

 private:
  bool write_through(std::string_view data) {
    if (!write_all(fd_, data)) failed_ = true;
    return !failed_;
  }
  int fd_;
  std::string buf_;
  bool failed_ = false;
};

// The text with every bad UTF-8 byte replaced by U+FFFD.
std::string as_utf8(std::string_view text) {
  if (text::is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  // The loop has no step of its own: next_code_point moves i forward.
  for (std::size_t i = 0; i < text.size();) text::append_utf8(out, text::next_code_point(text, i));
  return out;
}

// Decimal with an optional leading "+" (and "-" when signed); nothing else.
template <class T>
std::optional<T> parse_number(std::string_view s) {
  const bool plus = !s.empty() && s.front() == '+';
  // std::from_chars takes no leading plus, so it is removed here.
  if (plus) s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  // Without the plus test, "+-5" would read as -5 once its plus is gone.
  if (s.front() == '-' && (plus || !std::is_signed_v<T>)) return std::nullopt;
  T value{};
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The pointer must reach the end, or "12x" would pass as 12.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<JournalPosition> parse_position(std::string_view line) {
  const auto space = line.find(' ');
  // The "-" line has no space, so it ends here as no position.
  if (space == std::string_view::npos) return std::nullopt;
  const auto id = parse_number<std::uint64_t>(line.substr(0, space));
  const auto usn = parse_number<std::int64_t>(line.substr(space + 1));
  if (!id || !usn) return std::nullopt;
  return JournalPosition{*id, *usn};
}

// Cuts three fields at the first three tabs and takes the rest as the path. "120\t5\t7\ta/b" gives
// size 120, mtime 5, ctime 7 and path "a/b"; a "d" in the first field marks a folder and leaves
// the size at its default.
std::optional<ScanEntry> parse_entry(std::string_view line) {
  std::string_view f[3];
  for (auto& field : f) {
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    field = line.substr(0, tab);
    line.remove_prefix(tab + 1);
  }
  ScanEntry e;
  e.is_dir = f[0] == "d";
  if (!e.is_dir) {
    const auto size = parse_number<std::uint64_t>(f[0]);
    if (!size) return std::nullopt;
    e.size = *size;
  }
  const auto mtime = parse_number<std::int64_t>(f[1]);
  const auto ctime = parse_number<std::int64_t>(f[2]);
  if (!mtime || !ctime) return std::nullopt;
  e.mtime = *mtime;
  e.ctime = *ctime;
  e.path = std::string(line);
  return e;
}

}  // namespace

bool write_scan_listing(int fd, const std::optional<JournalPosition>& position, const std::vector<ScanEntry>& entries) {
  ListingWriter out(fd);
  const std::string head = position ? fmt::format("{} {}\n", position->journal_id, position->next_usn) : "-\n";
  if (!out.write(head)) return false;
  for (const auto& e : entries) {
    // A tab or LF would break the line's structure, and split_line would drop a CR at the end of
    // the path.
    if (e.path.find_first_of("\t\n\r") != std::string::npos) continue;
    const std::string line = e.is_dir ? fmt::format("d\t{}\t{}\t{}\n", e.mtime, e.ctime, as_utf8(e.path))
                                      : fmt::format("{}\t{}\t{}\t{}\n", e.size, e.mtime, e.ctime, as_utf8(e.path));
    if (!out.write(line)) return false;
  }
  // ListingWriter does not flush on destruction, so without this flush the last buffered lines
  // would be lost.
  return out.write(".\n") && out.flush();
}

std::optional<ScanListing> parse_scan_listing(const LineSource& next_line) {
  LineRead first = next_line();
  if (first.status != LineRead::Status::Line) return std::nullopt;
  ScanListing listing;
  // A first line that does not parse leaves the position empty and does not reject the listing.
  listing.position = parse_position(first.text);
  for (;;) {
    LineRead line = next_line();
    if (line.status != LineRead::Status::Line) return std::nullopt;
    // Tested before parse_entry, which would refuse "." for want of tabs. Nothing after it is
    // requested from the source.
    if (line.text == ".") return listing;
    auto entry = parse_entry(line.text);
    if (!entry) return std::nullopt;
    listing.entries.push_back(std::move(*entry));
  }
}

namespace {

// The line at `text[at]`, without "\n" and one "\r" before it; advances past its end.
LineRead split_line(std::string_view text, std::size_t& at) {
  if (at >= text.size()) return {LineRead::Status::End, {}};
  std::size_t end = text.find('\n', at);
  // Taken before end is changed, because a last line without LF has no terminator to step over.
  const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
  if (end == std::string_view::npos) end = text.size();
  std::string_view line = text.substr(at, end - at);
  at = next;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!text::is_valid_utf8(line)) return {LineRead::Status::Error, {}};
  return {LineRead::Status::Line, std::string(line)};
}

}  // namespace

std::optional<ScanListing> parse_scan_listing(std::string_view text) {
  std::size_t at = 0;
  // The lambda's reference to `at` carries the place from line to line, and stays valid because
  // parsing finishes before this function returns.
  return parse_scan_listing([&] { return split_line(text, at); });
}

LineRead FdLineReader::next() {
  for (;;) {
    const std::size_t nl = buf_.find('\n', at_);
    // Once input has ended, leftover bytes without an LF still count as a last line.
    if (nl != std::string::npos || (eof_ && at_ < buf_.size())) {
      std::size_t at = at_;
      // The view stops just after this line's LF. With "ab\ncd" and at_ 0, split_line sees "ab\n",
      // returns "ab" and moves the place to 3.
      LineRead line = split_line(std::string_view(buf_).substr(0, nl == std::string::npos ? buf_.size() : nl + 1), at);
      at_ = at;
      return line;
    }
    if (eof_) return {LineRead::Status::End, {}};
    // Reached only when the held bytes contain no line end, so the limit bounds what an endless
    // line can make the buffer hold.
    if (buf_.size() - at_ > kMaxLine) return {LineRead::Status::Error, {}};
    if (at_ > 0) {
      // Dropping the lines already returned leaves just the unfinished one, to which the next
      // chunk is added.
      buf_.erase(0, at_);
      at_ = 0;
    }
    char chunk[kBuffer];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {LineRead::Status::Error, {}};
    if (n == 0) {
      // Goes round again so that an unfinished last line is returned before End.
      eof_ = true;
      continue;
    }
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace sorvik::volumes
