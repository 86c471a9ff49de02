// The elevated scan mode and its listing writer.
#include "cli/mft_scan.h"
#include "core/fd_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

namespace sorvik::cli {
namespace {

constexpr std::string_view NAME_PREFIX = "sorvik-mft-";
constexpr std::string_view NAME_SUFFIX = ".tsv";
constexpr std::size_t LISTING_BUFFER = 8 * 1024;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Buffered writes that stop at the first error.
class ListingWriter {
 public:
  explicit ListingWriter(int fd) : fd_(fd) { buf_.reserve(LISTING_BUFFER); }
  bool write(std::string_view text) {
    if (failed_) return false;
    if (buf_.size() + text.size() > LISTING_BUFFER && !flush()) return false;
    if (text.size() >= LISTING_BUFFER) return write_through(text);
    buf_.append(text);
    return true;
  }
  bool flush() {
    if (failed_) return false;
    const bool ok = write_through(buf_);
    buf_.clear();
    return ok;
  }

 private:
  bool write_through(std::string_view data) {
    if (write_all(fd_, data)) return true;
    failed_ = true;
    return false;
  }
  int fd_;
  std::string buf_;
  bool failed_ = false;
};

bool has_line_breaking_char(std::string_view path) {
  return path.find_first_of("\t\n\r") != std::string_view::npos;
}

// Keeps the listing valid UTF-8: a byte sequence that is not becomes U+FFFD.
std::string as_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(text[i + k]) >> 6) == 0x2;
    if (ok && len > 1) {
      // Reject overlong forms, surrogates and values past U+10FFFF.
      std::uint32_t cp = c & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      const std::uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
      ok = cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

// Opens the listing file the desktop application prepared: an existing regular file with a
// single link, opened without following a link and emptied through the open descriptor.
// Returns -1 on any refusal, without having changed any file.
int open_listing_file(const std::string& path) {
  // O_NONBLOCK: a FIFO in its place must not hang the scan.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

bool listing_name_is_valid(std::string_view name) {
  if (name.size() < NAME_PREFIX.size() + NAME_SUFFIX.size() + 1) return false;
  if (!name.starts_with(NAME_PREFIX) || !name.ends_with(NAME_SUFFIX)) return false;
  const auto digits = name.substr(NAME_PREFIX.size(), name.size() - NAME_PREFIX.size() - NAME_SUFFIX.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool write_scan_listing(int fd, const std::optional<volumes::JournalPosition>& position,
                        const std::vector<volumes::ScanEntry>& entries) {
  ListingWriter out(fd);
  const std::string head = position ? fmt::format("{} {}\n", position->journal_id, position->next_usn) : "-\n";
  if (!out.write(head)) return false;
  for (const auto& e : entries) {
    if (has_line_breaking_char(e.path)) continue;
    const std::string line = e.is_dir ? fmt::format("d\t{}\t{}\t{}\n", e.mtime, e.ctime, as_utf8(e.path))
                                      : fmt::format("{}\t{}\t{}\t{}\n", e.size, e.mtime, e.ctime, as_utf8(e.path));
    if (!out.write(line)) return false;
  }
  return out.write(".\n") && out.flush();
}

int run_mft_scan(const std::vector<std::string>& args, std::size_t switch_at, const ScanSource& source) {
  if (args.size() < switch_at + 3) return 2;
  const std::string& drive = args[switch_at + 1];
  const std::string& file = args[switch_at + 2];
  if (!listing_name_is_valid(std::filesystem::path(file).filename().native())) return 2;

  FileDescriptor fd(open_listing_file(file));
  if (fd.get() < 0) return 2;

  const std::string root = drive.ends_with('/') ? drive : drive + "/";
  // The position is read before the scan, so a later catch-up from it finds what changed
  // during the scan.
  const auto position = source.journal_position ? source.journal_position(root) : std::nullopt;

  bool skip_hidden = false;
  bool include_all = false;
  for (std::size_t k = switch_at + 3; k < args.size(); ++k) {
    if (args[k] == "--skip-hidden") skip_hidden = true;
    if (args[k] == "--include-all") include_all = true;
  }

  std::optional<std::vector<volumes::ScanEntry>> entries;
  if (source.scan_entries) entries = source.scan_entries(root, skip_hidden, include_all);
  if (!entries) return 1;
  return write_scan_listing(fd.get(), position, *entries) ? 0 : 1;
}

}  // namespace sorvik::cli
