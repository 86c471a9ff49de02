// The mount table: parsing of mountinfo lines, the lookup of the mount that holds a path, and
// the drive form of a path.
#include "platform/mounts/mounts.h"
#include "paths/paths.h"
#include "platform/mounts/network_path.h"
#include "platform/mounts/stall_rule.h"
#include "text/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cctype>

namespace sorvik::mounts {
namespace {

// Kept in one place: every decision "is this on the network" ends here.
constexpr std::array<std::string_view, 15> NETWORK_FS_TYPES = {
    "cifs",        "smb3",        "smbfs",          "nfs",           "nfs4",
    "ncpfs",       "afs",         "ceph",           "9p",            "fuse.sshfs",
    "fuse.gvfsd-fuse", "fuse.glusterfs", "fuse.rclone", "fuse.s3fs", "davfs",
};

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    if (pos >= line.size()) break;
    std::size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return fields;
}

bool parse_int(std::string_view text, int& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

std::optional<MountEntry> parse_line(std::string_view line) {
  auto f = split_fields(line);
  // id parent dev root mount-point options [optional fields...] - type source super-options
  auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
  if (dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 3) return std::nullopt;
  MountEntry e;
  if (!parse_int(f[0], e.id) || !parse_int(f[1], e.parent_id)) return std::nullopt;
  e.device = std::string(f[2]);
  e.root = decode_mount_escapes(f[3]);
  e.mount_point = decode_mount_escapes(f[4]);
  e.options = std::string(f[5]);
  e.fs_type = decode_mount_escapes(dash[1]);
  e.source = decode_mount_escapes(dash[2]);
  if (f.end() - dash > 3) e.super_options = decode_mount_escapes(dash[3]);
  if (e.mount_point.empty() || e.mount_point.front() != '/') return std::nullopt;
  return e;
}

// The components of an absolute path after lexical normalisation ("/a//b/./c/.." -> {a, b}).
std::vector<std::string> components(const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path.lexically_normal()) {
    const std::string s = part.string();
    if (s.empty() || s == "/" || s == ".") continue;
    if (s == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(s);
  }
  return out;
}

// A mount's source is looked at only where that cannot stall: the walk to it (links followed)
// passes no mount that may (an image file on a share, a link into one, is never touched).
bool readable_source(const std::string& source) {
  return source.starts_with('/') && !mount_that_may_stall(source).has_value();
}

// The OEM id of an NTFS boot sector: "NTFS    " at byte 3.
bool has_ntfs_boot_sector(const std::string& device) {
  if (!readable_source(device)) return false;
  // Only a device or an image file: a FUSE source names anything, a FIFO that would block among them.
  struct stat st {};
  // fs-gate: local readable_source found no mount that may stall on its way
  if (::stat(device.c_str(), &st) != 0 || !(S_ISBLK(st.st_mode) || S_ISREG(st.st_mode))) return false;
  // fs-gate: local readable_source found no mount that may stall on its way
  std::ifstream in(device, std::ios::binary);
  if (!in) return false;
  char head[11] = {};
  if (!in.read(head, sizeof head)) return false;
  return std::string_view(head + 3, 8) == "NTFS    ";
}

// udev's record of what a block device holds, readable without rights on the device.
bool udev_says_ntfs(const std::string& device) {
  if (!readable_source(device)) return false;
  struct stat st {};
  // fs-gate: local readable_source found no mount that may stall on its way
  if (::stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
  // fs-gate: system udev's record in /run/udev
  std::ifstream in("/run/udev/data/b" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)));
  std::string line;
  while (std::getline(in, line)) {
    if (line == "E:ID_FS_TYPE=ntfs") return true;
  }
  return false;
}

}  // namespace

std::string decode_mount_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto is_octal = [](char c, char max) { return c >= '0' && c <= max; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && text.size() - i >= 4 && is_octal(text[i + 1], '3') &&
        is_octal(text[i + 2], '7') && is_octal(text[i + 3], '7')) {
      out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                      (text[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> table;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    if (auto e = parse_line(text.substr(pos, end - pos))) table.push_back(std::move(*e));
    pos = end + 1;
  }
  return table;
}

std::vector<MountEntry> read_mount_table(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);  // fs-gate: system the mount table (/proc/self/mountinfo, or a test's copy)
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return parse_mountinfo(text.str());
}

bool is_network_fs(std::string_view fs_type) {
  return std::find(NETWORK_FS_TYPES.begin(), NETWORK_FS_TYPES.end(), fs_type) !=
         NETWORK_FS_TYPES.end();
}

bool may_stall_fs(std::string_view fs_type) {
  return is_network_fs(fs_type) || fs_type == "fuse" || fs_type == "fuseblk" || fs_type.starts_with("fuse.") ||
         fs_type == "autofs";
}

namespace {

// How deep a chain of disks on files on disks is followed before it counts as unknown.
constexpr int kMaxDiskDepth = 8;

bool is_fuse(std::string_view fs_type) {
  return fs_type == "fuse" || fs_type == "fuseblk" || fs_type.starts_with("fuse.");
}

// The device the kernel names for the mount ("major:minor" of mountinfo).
std::optional<BlockDevice> kernel_device(const MountEntry& mount) {
  const auto colon = mount.device.find(':');
  if (colon == std::string::npos) return std::nullopt;
  BlockDevice out;
  const char* begin = mount.device.data();
  const char* end = begin + mount.device.size();
  const auto major_end = std::from_chars(begin, begin + colon, out.major);
  const auto minor_end = std::from_chars(begin + colon + 1, end, out.minor);
  if (major_end.ec != std::errc() || major_end.ptr != begin + colon || minor_end.ec != std::errc() || minor_end.ptr != end) {
    return std::nullopt;
  }
  return out;
}

// A sysfs attribute whole, without the line feed the kernel ends it with (a path may hold others).
std::optional<std::string> read_attribute(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);  // fs-gate: system sysfs
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  std::string out = text.str();
  if (out.ends_with('\n')) out.pop_back();
  return out;
}

bool may_stall_at(const std::vector<MountEntry>& table, const MountEntry& mount, const std::filesystem::path& sys_root,
                  int depth);

// The block device whose sysfs folder is `dir` reads only this machine's disks: a loop device's
// backing file (as the kernel names it) lies on a mount that does not stall, and so does every
// device it is built on (a partition's disk, the devices under a mapper or RAID device).
bool disk_is_local(const std::vector<MountEntry>& table, const std::filesystem::path& dir,
                   const std::filesystem::path& sys_root, int depth) {
  if (depth > kMaxDiskDepth) return false;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return false;  // fs-gate: system sysfs
  // fs-gate: system sysfs
  if (std::filesystem::exists(dir / "partition", ec)) return disk_is_local(table, dir / "..", sys_root, depth + 1);
  if (std::filesystem::exists(dir / "loop", ec)) {  // fs-gate: system sysfs
    auto backing = read_attribute(dir / "loop" / "backing_file");
    if (!backing || backing->empty() || backing->front() != '/') return false;
    if (backing->ends_with(" (deleted)")) backing->resize(backing->size() - std::string_view(" (deleted)").size());
    const auto holder = find_mount(table, *backing);
    if (!holder || may_stall_at(table, *holder, sys_root, depth + 1)) return false;
  }
  // fs-gate: system sysfs
  for (std::filesystem::directory_iterator it(dir / "slaves", ec), end; !ec && it != end; it.increment(ec)) {
    if (!disk_is_local(table, it->path(), sys_root, depth + 1)) return false;
  }
  return true;
}

// A FUSE mount whose daemon serves a local disk: the block-device form "fuseblk" (only root can
// mount it) over a device the kernel names in the mount table and sysfs knows as a block device,
// built only on this machine's disks. Nothing the mounting user names freely (the source text)
// counts, and nothing here is asked of a mount: the table and sysfs only.
bool serves_local_disk(const std::vector<MountEntry>& table, const MountEntry& mount,
                       const std::filesystem::path& sys_root, int depth) {
  if (mount.fs_type != "fuseblk") return false;
  const auto device = kernel_device(mount);
  if (!device) return false;
  const auto dir = sys_root / "dev" / "block" / (std::to_string(device->major) + ":" + std::to_string(device->minor));
  return disk_is_local(table, dir, sys_root, depth);
}

bool may_stall_at(const std::vector<MountEntry>& table, const MountEntry& mount, const std::filesystem::path& sys_root,
                  int depth) {
  if (!may_stall_fs(mount.fs_type)) return false;
  return !(is_fuse(mount.fs_type) && serves_local_disk(table, mount, sys_root, depth));
}

}  // namespace

bool may_stall(const std::vector<MountEntry>& table, const MountEntry& mount, const std::filesystem::path& sys_root) {
  return may_stall_at(table, mount, sys_root, 0);
}

bool keeps_unix_permissions(const std::vector<MountEntry>& table, const MountEntry& mount) {
  constexpr std::array<std::string_view, 7> kNoModes = {"vfat", "msdos", "fat", "exfat", "hfs", "ntfs", "ntfs3"};
  const std::string type = text::ascii_lowered(mount.fs_type);
  if (std::find(kNoModes.begin(), kNoModes.end(), type) != kNoModes.end()) return false;
  const std::string options = "," + mount.super_options + ",";
  const auto has = [&](std::string_view option) {
    return options.find("," + std::string(option) + ",") != std::string::npos;
  };
  // An SMB share keeps modes only through the Unix or POSIX extensions or modes kept in its ACLs;
  // else every file has file_mode.
  if (type == "cifs" || type == "smb3") return has("unix") || has("posix") || has("cifsacl") || has("modefromsid");
  if (type != "fuseblk" && type != "fuse") return true;
  // A FUSE mount that may stall is not looked at: its modes count.
  if (may_stall(table, mount) || has("default_permissions")) return true;
  return !is_ntfs_mount(mount);
}

std::optional<MountEntry> find_mount(const std::vector<MountEntry>& table,
                                     const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  const auto target = components(path);
  const MountEntry* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& entry : table) {
    const auto mount = components(entry.mount_point);
    if (mount.size() > target.size()) continue;
    if (!std::equal(mount.begin(), mount.end(), target.begin())) continue;
    if (best == nullptr || mount.size() >= best_len) {
      best = &entry;
      best_len = mount.size();
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

bool is_ntfs_fs_name(std::string_view fs_type) { return text::ascii_iequals(fs_type, "ntfs") || text::ascii_iequals(fs_type, "ntfs3"); }

bool is_ntfs_mount(const MountEntry& mount) {
  if (is_ntfs_fs_name(mount.fs_type)) return true;
  if (mount.fs_type != "fuseblk" || !mount.source.starts_with('/')) return false;
  return has_ntfs_boot_sector(mount.source) || udev_says_ntfs(mount.source);
}

// Kept in one place: file systems that never hold a user's volume.
constexpr std::array<std::string_view, 30> PSEUDO_FS_TYPES = {
    "proc",      "sysfs",      "tmpfs",       "devtmpfs",   "devpts",    "overlay",  "squashfs",   "cgroup",
    "cgroup2",   "mqueue",     "debugfs",     "tracefs",    "securityfs", "pstore",  "bpf",        "configfs",
    "fusectl",   "hugetlbfs",  "autofs",      "binfmt_misc", "efivarfs", "nsfs",     "ramfs",      "rpc_pipefs",
    "selinuxfs", "fuse.lxcfs", "fuse.portal", "iso9660",    "erofs",     "ecryptfs",
};

bool is_pseudo_fs(std::string_view fs_type) {
  return std::find(PSEUDO_FS_TYPES.begin(), PSEUDO_FS_TYPES.end(), fs_type) != PSEUDO_FS_TYPES.end();
}

std::optional<BlockDevice> block_device_of(const std::string& source) {
  if (!readable_source(source)) return std::nullopt;
  struct stat st {};
  // fs-gate: local readable_source found no mount that may stall on its way
  if (::stat(source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
  return BlockDevice{major(st.st_rdev), minor(st.st_rdev)};
}

bool is_local_volume(const std::vector<MountEntry>& table, const MountEntry& m) {
  if (may_stall(table, m) || is_pseudo_fs(m.fs_type)) return false;
  if (block_device_of(m.source)) return true;
  if (m.fs_type == "zfs") return true;
  return m.fs_type == "fuseblk" && is_ntfs_mount(m);
}

namespace {

std::optional<std::string> read_first_line(const std::filesystem::path& file) {
  std::ifstream in(file);  // fs-gate: system sysfs
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// udev writes unsafe bytes of a label as "\xNN".
std::string decode_udev_escapes(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && text.size() - i >= 4 && text[i + 1] == 'x' &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2])) && std::isxdigit(static_cast<unsigned char>(text[i + 3]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16)));
      i += 3;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

bool is_removable_device(const BlockDevice& device, const std::filesystem::path& sys_root) {
  const auto dir = sys_root / "dev" / "block" / (std::to_string(device.major) + ":" + std::to_string(device.minor));
  std::error_code ec;
  // A partition's flag lives with its disk, one folder up.
  const bool partition = std::filesystem::exists(dir / "partition", ec);  // fs-gate: system sysfs
  const auto flag = read_first_line(partition ? dir / ".." / "removable" : dir / "removable");
  return flag && *flag == "1";
}

std::string volume_label(const BlockDevice& device, const std::filesystem::path& by_label) {
  std::error_code ec;
  // fs-gate: system udev's links in /dev/disk/by-label
  for (const auto& entry : std::filesystem::directory_iterator(by_label, ec)) {
    const auto dev = block_device_of(entry.path().string());
    if (dev && *dev == device) return decode_udev_escapes(entry.path().filename().string());
  }
  return {};
}

bool is_ntfs_volume(const std::vector<MountEntry>& table, const std::filesystem::path& path) {
  auto mount = find_mount(table, path);
  return mount && is_ntfs_mount(*mount);
}

bool is_ntfs_volume(const std::filesystem::path& path) { return is_ntfs_volume(read_mount_table(), path); }

bool is_mount_root(const std::vector<MountEntry>& table, const std::filesystem::path& path) {
  auto mount = find_mount(table, path);
  return mount && components(mount->mount_point) == components(path);
}

bool is_mount_root(const std::filesystem::path& path) { return is_mount_root(read_mount_table(), path); }

std::optional<std::string> drive_form(const std::vector<MountEntry>& table, std::string_view path) {
  const auto clean = paths::checked_absolute(path);
  if (!clean) return std::nullopt;
  const auto mount = find_mount(table, *clean);
  if (!mount || components(mount->mount_point) != components(*clean)) return std::nullopt;
  if (!is_local_volume(table, *mount)) return std::nullopt;
  return paths::with_trailing_separator(*clean);
}

std::optional<std::string> drive_form(std::string_view path) { return drive_form(read_mount_table(), path); }

bool is_drive_form(const std::vector<MountEntry>& table, std::string_view path) {
  const auto form = drive_form(table, path);
  return form && *form == path;
}

bool is_drive_form(std::string_view path) { return is_drive_form(read_mount_table(), path); }

}  // namespace sorvik::mounts
