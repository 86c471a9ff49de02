// The drive lists that the page offers for registration, from the mount table: the fixed local
// NTFS volumes (registered automatically) and every other drive worth offering (removable
// volumes, fixed volumes of another file system, mounted network shares). A network mount is
// never touched (it may not answer): the mount table says all the lists need of it. Mounts in
// another user's media folder (/media/<user>/..., /run/media/<user>/...) are offered to nobody
// else.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/mounts/mounts.h"

namespace sorvik::volumes {

// The label and file-system name of a volume ("NTFS" for every NTFS driver, else the mount
// table's type, such as "ext4" or "vfat").
struct VolumeInfo {
  std::string label;
  std::string fs_name;
  bool operator==(const VolumeInfo&) const = default;
};

// One row of extra_drives.
struct ExtraDrive {
  std::string path;   // the drive root, with its trailing "/"
  std::string kind;   // "removable", "local" or "network"
  std::string label;  // "" for "network"
  bool home = false;  // the user's home folder lies on this drive (on no deeper one)
  std::uint64_t size = 0;  // the volume's total bytes; 0 when unknown and for "network"
  bool operator==(const ExtraDrive&) const = default;
};

// What the lists ask of the system beside the mount table; tests give their own answers.
struct DriveProbe {
  std::function<std::vector<mounts::MountEntry>()> mount_table;
  // Whether calls on a mount of the table may wait without end (mounts::may_stall): such a
  // mount is no local drive, and a drive mounted inside one is never asked its size.
  std::function<bool(const std::vector<mounts::MountEntry>&, const mounts::MountEntry&)> may_stall;
  // The block device a mount's source names, or none (not a block device, unreadable).
  std::function<std::optional<mounts::BlockDevice>(const std::string& source)> block_device;
  std::function<bool(const mounts::BlockDevice&)> removable;
  std::function<bool(const mounts::MountEntry&)> is_ntfs;
  // The volume label of a block device ("" when it has none).
  std::function<std::string(const mounts::BlockDevice&)> label;
  // The total bytes of the local volume mounted there (statvfs), 0 when unknown.
  std::function<std::uint64_t(const std::string& mount_point)> total_bytes;
  // The user's home folder ("" when unknown).
  std::function<std::string()> home_dir;
  // True when `name` is the account name of a user other than this process's user.
  std::function<bool(const std::string& name)> other_user;
};

// The probe of this system: /proc/self/mountinfo, sysfs and the udev device links.
DriveProbe system_drive_probe();

// The fixed local NTFS drive roots, in path order.
std::vector<std::string> fixed_drives(const DriveProbe& probe);
std::vector<std::string> fixed_drives();
// Every other drive worth offering, in path order.
std::vector<ExtraDrive> list_extra_drives(const DriveProbe& probe);
std::vector<ExtraDrive> list_extra_drives();

// Label and file system of the local volume mounted at `root`; none for an unknown root.
std::optional<VolumeInfo> volume_info(const DriveProbe& probe, const std::string& root);
std::optional<VolumeInfo> volume_info(const std::string& root);

// The replies of the commands "fixed_drives" (a JSON array of roots) and "extra_drives" (a JSON
// array of {path, kind, label, home, size}; an empty array when the listing fails).
nlohmann::ordered_json fixed_drives_reply();
nlohmann::ordered_json extra_drives_reply();

}  // namespace sorvik::volumes
