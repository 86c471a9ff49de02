// The NTFS test by the mount that holds a path.
#include "indexer/volume.h"

#include <string>

#include "platform/mounts/mounts.h"

namespace sorvik::indexer {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  // Equal lengths are settled first, so the loop can index b by a's positions without running past
  // its end.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII A-Z only, independent of the locale; other bytes must match exactly.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool is_ntfs_fs_name(std::string_view fs_type) { return iequals(fs_type, "ntfs") || iequals(fs_type, "ntfs3"); }

bool is_ntfs_volume(std::string_view path) {
  // The mount table is read anew on each call, so the answer follows volumes mounted or unmounted
  // since.
  auto mount = mounts::find_mount(mounts::read_mount_table(), std::string(path));
  if (!mount) return false;
  return is_ntfs_fs_name(mount->fs_type);
}

}  // namespace sorvik::indexer
