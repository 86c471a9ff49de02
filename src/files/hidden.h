// Which entries count as hidden when the user hides hidden and system files: a name that begins
// with "." (the Linux notion), and, where the file system shows them (the NTFS drivers ntfs3 and
// ntfs-3g), the hidden and system attributes. The drive scans, the change journal and file
// events all decide it here, so none brings in what another leaves out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvik::files {

// FILE_ATTRIBUTE_HIDDEN (0x2) or FILE_ATTRIBUTE_SYSTEM (0x4) is set in NTFS attribute bits.
bool hidden_or_system(std::uint32_t attributes);

// A name beginning with ".".
bool is_hidden_name(std::string_view name);

// The NTFS attribute bits of an entry itself (a link is not followed), as the drivers give them
// in the extended attribute "system.ntfs_attrib_be"; none where they cannot be read (another file
// system, or the entry is gone).
std::optional<std::uint32_t> ntfs_attributes(const std::string& path);

// The entry at `path` has a hidden name or readable hidden or system attributes.
bool is_hidden_entry(const std::string& path);

}  // namespace sorvik::files
