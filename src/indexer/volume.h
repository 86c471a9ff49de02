// Whether a path lies on an NTFS volume (a mount of type ntfs or ntfs3), by the mount table.
#pragma once

#include <string_view>

namespace sorvik::indexer {

// True for a file-system name that is "ntfs" (any letter case) or the kernel driver "ntfs3".
bool is_ntfs_fs_name(std::string_view fs_type);

bool is_ntfs_volume(std::string_view path);

}  // namespace sorvik::indexer
