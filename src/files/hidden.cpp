// The hidden-entry rule: dot names, and the NTFS hidden and system attributes where readable.
#include "files/hidden.h"

#include <sys/xattr.h>

namespace sorvik::files {

namespace {

// Judges an entry by its name first and reads the extended attribute only when no leading dot has
// settled it, sparing dot names a system call.
constexpr std::uint32_t kHiddenOrSystem = 0x2 | 0x4;

}  // namespace

bool hidden_or_system(std::uint32_t attributes) { return (attributes & kHiddenOrSystem) != 0; }

bool is_hidden_name(std::string_view name) { return name.starts_with('.'); }

std::optional<std::uint32_t> ntfs_attributes(const std::string& path) {
  unsigned char v[4] = {};
  if (::lgetxattr(path.c_str(), "system.ntfs_attrib_be", v, sizeof v) != sizeof v) return std::nullopt;
  // The first byte is the highest: 00 00 00 06 gives 6, which has both the hidden and system bits
  // set.
  return (std::uint32_t{v[0]} << 24) | (std::uint32_t{v[1]} << 16) | (std::uint32_t{v[2]} << 8) | v[3];
}

bool is_hidden_entry(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (is_hidden_name(slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1))) {
    return true;
  }
  const auto attributes = ntfs_attributes(path);
  // Unreadable attributes count as not hidden.
  return attributes && hidden_or_system(*attributes);
}

}  // namespace sorvik::files
