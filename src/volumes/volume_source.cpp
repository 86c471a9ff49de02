// Which volume a drive root lies on, and the scans that pick their way by it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "volumes/volume_lookup.h"
#include "volumes/volumes.h"

namespace sorvik::volumes {
namespace {

// Finds the local volume of a path through the mount table and picks a scan by its kind. A lookup
// for a root first requires the mount's own root folder, then goes through the wider lookup, which
// also accepts folders below it. The scans and both yes-or-no checks start from the root lookup,
// so a folder below a mount point gives them none or false.
std::string with_slash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

VolumeSource source_of(const mounts::MountEntry& m) {
  VolumeSource s;
  s.mount_point = with_slash(m.mount_point);
  s.device = m.source;
  s.fs_type = m.fs_type;
  s.kind = mounts::is_ntfs_mount(m) ? VolumeKind::Ntfs : VolumeKind::Tree;
  return s;
}

}  // namespace

std::optional<VolumeSource> volume_holding(const std::vector<mounts::MountEntry>& table, const std::string& path) {
  const auto mount = mounts::find_mount(table, path);
  if (!mount || !mounts::is_local_volume(table, *mount)) return std::nullopt;
  return source_of(*mount);
}

std::optional<VolumeSource> volume_holding(const std::string& path) {
  return volume_holding(mounts::read_mount_table(), path);
}

std::optional<VolumeSource> volume_source(const std::vector<mounts::MountEntry>& table, const std::string& root) {
  // Checked first because volume_holding alone would accept a folder inside the mount: with a
  // volume at /mnt/data, /mnt/data/x has a holder but is not a root.
  if (!mounts::is_mount_root(table, root)) return std::nullopt;
  return volume_holding(table, root);
}

std::optional<VolumeSource> volume_source(const std::string& root) {
  return volume_source(mounts::read_mount_table(), root);
}

bool is_scannable_volume(const std::string& root) { return volume_source(root).has_value(); }

bool scan_needs_elevation(const std::string& root) {
  const auto source = volume_source(root);
  // False here also covers a root with no local volume, so it does not promise that a scan will
  // succeed.
  if (!source || source->kind != VolumeKind::Ntfs) return false;
  // fs-gate: system a block device the mount table names
  const int fd = ::open(source->device.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  // The open is only a probe of the rights, so the descriptor is closed at once.
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  // errno still belongs to the failed open, so no call may come between. Other failures, such as a
  // missing device, give false.
  return errno == EACCES || errno == EPERM;
}

std::optional<names::NameStore> scan_volume(const std::string& root, bool skip_hidden, bool include_all,
                                            const ScanProgress& progress) {
  const auto source = volume_source(root);
  if (!source) return std::nullopt;
  if (source->kind == VolumeKind::Ntfs) return scan_mft(root, skip_hidden, include_all, progress);
  return scan_tree(root, skip_hidden, include_all, progress);
}

std::optional<std::vector<ScanEntry>> scan_entries(const std::string& root, bool skip_hidden, bool include_all) {
  auto store = scan_volume(root, skip_hidden, include_all);
  // A failed scan stays distinct from an empty vector, which means the scan succeeded but listed
  // nothing.
  if (!store) return std::nullopt;
  std::vector<ScanEntry> out;
  out.reserve(store->count());
  auto it = names::entry_iter(*store);
  while (auto e = it.next()) out.push_back(std::move(*e));
  return out;
}

}  // namespace sorvik::volumes
