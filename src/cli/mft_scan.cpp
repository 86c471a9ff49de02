// The elevated scan mode: checks the listing file it was handed and writes the scan into it.
#include "cli/mft_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "platform/privileges/privileges.h"
#include "volumes/scan_listing.h"

namespace sorvik::cli {
namespace {

constexpr std::string_view NAME_PREFIX = "sorvik-mft-";
constexpr std::string_view NAME_SUFFIX = ".tsv";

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

// Opens the listing file the desktop application prepared: an existing regular file with a
// single link, owned by the user who asked for the scan, opened without following a link and emptied through the open descriptor.
// Returns -1 on any refusal, without having changed any file.
int open_listing_file(const std::string& path) {
  // O_NONBLOCK: a FIFO in its place must not hang the scan.
  // fs-gate: child the elevated scan writes the listing file its parent made
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != privileges::calling_user() ||
      ::ftruncate(fd, 0) != 0) {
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
