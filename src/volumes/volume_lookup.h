// The local volume that holds a path, from the mount table (the one place the scans and the
// journal find their device).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/mounts/mounts.h"
#include "volumes/volumes.h"

namespace sorvik::volumes {

// The local volume of the mount that holds `path`; none for a network or pseudo file system.
std::optional<VolumeSource> volume_holding(const std::vector<mounts::MountEntry>& table, const std::string& path);
std::optional<VolumeSource> volume_holding(const std::string& path);

// The same, only when `root` is that mount's own root folder.
std::optional<VolumeSource> volume_source(const std::vector<mounts::MountEntry>& table, const std::string& root);

}  // namespace sorvik::volumes
