// The drive lists from the mount table.
#include "volumes/drives.h"

#include <pwd.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "paths/paths.h"

namespace sorvik::volumes {
namespace {

// The SCSI CD-ROM major number: optical drives are never offered.
constexpr unsigned kCdromMajor = 11;

// Mounts of the running system that a user never registers: boot and firmware partitions,
// package images, the kernel's and the runtime's own folders. Removable media mounted under
// /run/media stay.
bool is_system_mount(std::string_view mount_point) {
  constexpr std::array<std::string_view, 9> kSystem = {"/boot", "/efi", "/snap", "/var/snap", "/var/lib",
                                                       "/sys",  "/proc", "/dev", "/run"};
  if (mount_point.starts_with("/run/media/")) return false;
  return std::any_of(kSystem.begin(), kSystem.end(), [&](std::string_view s) {
    return mount_point == s || (mount_point.starts_with(s) && mount_point[s.size()] == '/');
  });
}

std::string drive_root(const std::string& mount_point) { return paths::with_trailing_separator(mount_point); }

// The user a media folder belongs to: <user> of /media/<user>/... or /run/media/<user>/...;
// "" for any other mount point.
std::string media_folder_user(const std::string& mount_point) {
  const auto parts = paths::components(mount_point);
  if (parts.size() >= 3 && parts[0] == "media") return std::string(parts[1]);
  if (parts.size() >= 4 && parts[0] == "run" && parts[1] == "media") return std::string(parts[2]);
  return {};
}

bool of_other_user(const DriveProbe& probe, const mounts::MountEntry& m) {
  const std::string user = media_folder_user(m.mount_point);
  return !user.empty() && probe.other_user && probe.other_user(user);
}

// A mount point inside a mount that may stall: reaching it walks through a share, which may not
// answer.
bool inside_network_mount(const DriveProbe& probe, const std::vector<mounts::MountEntry>& table,
                          const std::string& mount_point) {
  const auto inner = paths::components(mount_point);
  return std::any_of(table.begin(), table.end(), [&](const mounts::MountEntry& n) {
    if (!probe.may_stall(table, n)) return false;
    const auto outer = paths::components(n.mount_point);
    return outer.size() < inner.size() && std::equal(outer.begin(), outer.end(), inner.begin());
  });
}

bool root_within(std::string_view root, std::string_view base) {
  if (base == "/") return true;
  return root == base || (root.starts_with(base) && root.size() > base.size() && root[base.size()] == '/');
}

// One local volume that may be offered.
struct LocalDrive {
  mounts::MountEntry mount;
  mounts::BlockDevice device;
  bool removable = false;
  bool ntfs = false;
};

// The local block-device volumes of the table, one row per file system view: a mount that only
// shows a folder of a volume already listed (a bind mount) is left out.
std::vector<LocalDrive> local_drives(const DriveProbe& probe, const std::vector<mounts::MountEntry>& table) {
  std::vector<LocalDrive> out;
  for (const auto& m : table) {
    // A mount that may stall is no local drive, whatever block device its source names.
    if (probe.may_stall(table, m) || mounts::is_pseudo_fs(m.fs_type) || is_system_mount(m.mount_point)) continue;
    if (of_other_user(probe, m)) continue;
    const auto dev = probe.block_device(m.source);
    if (!dev || dev->major == kCdromMajor) continue;
    const bool shown = std::any_of(out.begin(), out.end(), [&](const LocalDrive& d) {
      return d.device == *dev && root_within(m.root, d.mount.root);
    });
    if (shown) continue;
    out.push_back({m, *dev, probe.removable(*dev), probe.is_ntfs(m)});
  }
  std::sort(out.begin(), out.end(),
            [](const LocalDrive& a, const LocalDrive& b) { return a.mount.mount_point < b.mount.mount_point; });
  return out;
}

// The row the home folder lies on: the deepest drive that holds it.
void mark_home(std::vector<ExtraDrive>& rows, const std::string& home) {
  if (!paths::is_absolute(home)) return;
  ExtraDrive* deepest = nullptr;
  for (auto& row : rows) {
    if (!paths::path_is_within(home, row.path)) continue;
    if (!deepest || paths::components(row.path).size() > paths::components(deepest->path).size()) deepest = &row;
  }
  if (deepest) deepest->home = true;
}

// This process's user account (getpwuid_r), or none.
std::optional<passwd> own_account(std::vector<char>& buf) {
  passwd pw{};
  passwd* found = nullptr;
  buf.resize(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return pw;
}

std::string user_home() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  std::vector<char> buf;
  if (auto pw = own_account(buf); pw && pw->pw_dir != nullptr) return pw->pw_dir;
  return {};
}

bool is_other_user(const std::string& name) {
  std::vector<char> own_buf;
  const auto own = own_account(own_buf);
  if (own && own->pw_name != nullptr && name == own->pw_name) return false;
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  return ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr;
}

std::uint64_t statvfs_total(const std::string& mount_point) {
  struct statvfs vfs {};
  // fs-gate: local a local drive's mount point (list_extra_drives asks no other)
  if (::statvfs(mount_point.c_str(), &vfs) != 0) return 0;
  return static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
}

}  // namespace

DriveProbe system_drive_probe() {
  DriveProbe p;
  p.mount_table = [] { return mounts::read_mount_table(); };
  p.may_stall = [](const std::vector<mounts::MountEntry>& table, const mounts::MountEntry& m) {
    return mounts::may_stall(table, m);
  };
  p.block_device = [](const std::string& source) { return mounts::block_device_of(source); };
  p.removable = [](const mounts::BlockDevice& d) { return mounts::is_removable_device(d); };
  p.is_ntfs = [](const mounts::MountEntry& m) { return mounts::is_ntfs_mount(m); };
  p.label = [](const mounts::BlockDevice& d) { return mounts::volume_label(d); };
  p.total_bytes = statvfs_total;
  p.home_dir = user_home;
  p.other_user = is_other_user;
  return p;
}

std::vector<std::string> fixed_drives(const DriveProbe& probe) {
  std::vector<std::string> out;
  for (const auto& d : local_drives(probe, probe.mount_table())) {
    if (!d.removable && d.ntfs) out.push_back(drive_root(d.mount.mount_point));
  }
  return out;
}

std::vector<std::string> fixed_drives() { return fixed_drives(system_drive_probe()); }

std::vector<ExtraDrive> list_extra_drives(const DriveProbe& probe) {
  const auto table = probe.mount_table();
  std::vector<ExtraDrive> rows;
  for (const auto& d : local_drives(probe, table)) {
    if (!d.removable && d.ntfs) continue;  // offered by fixed_drives
    const std::string& at = d.mount.mount_point;
    const std::uint64_t size = probe.total_bytes && !inside_network_mount(probe, table, at) ? probe.total_bytes(at) : 0;
    rows.push_back({drive_root(at), d.removable ? "removable" : "local", probe.label(d.device), false, size});
  }
  // A share is offered while it is mounted, without asking its server: it may not answer.
  for (const auto& m : table) {
    if (!mounts::is_network_fs(m.fs_type) || of_other_user(probe, m)) continue;
    const std::string root = drive_root(m.mount_point);
    if (std::any_of(rows.begin(), rows.end(), [&](const ExtraDrive& r) { return r.path == root; })) continue;
    rows.push_back({root, "network", ""});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const ExtraDrive& a, const ExtraDrive& b) { return a.path < b.path; });
  mark_home(rows, probe.home_dir ? probe.home_dir() : std::string());
  return rows;
}

std::vector<ExtraDrive> list_extra_drives() { return list_extra_drives(system_drive_probe()); }

std::optional<VolumeInfo> volume_info(const DriveProbe& probe, const std::string& root) {
  const auto table = probe.mount_table();
  if (!mounts::is_mount_root(table, root)) return std::nullopt;
  const auto m = mounts::find_mount(table, root);
  if (!m || mounts::is_network_fs(m->fs_type) || mounts::is_pseudo_fs(m->fs_type)) return std::nullopt;
  const auto dev = probe.block_device(m->source);
  return VolumeInfo{dev ? probe.label(*dev) : "", probe.is_ntfs(*m) ? "NTFS" : m->fs_type};
}

std::optional<VolumeInfo> volume_info(const std::string& root) { return volume_info(system_drive_probe(), root); }

nlohmann::ordered_json fixed_drives_reply() {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& root : fixed_drives()) out.push_back(root);
  return out;
}

nlohmann::ordered_json extra_drives_reply() {
  std::vector<ExtraDrive> rows;
  try {
    rows = list_extra_drives();
  } catch (...) {
    // An empty list rather than a failed command.
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& d : rows) {
    nlohmann::ordered_json row;
    row["path"] = d.path;
    row["kind"] = d.kind;
    row["label"] = d.label;
    row["home"] = d.home;
    row["size"] = d.size;
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace sorvik::volumes
