// The mount table of this process, read from /proc/self/mountinfo (or a file tests name), the
// lookup of the mount that holds a path, the one list of network file system types, the one
// list of pseudo file systems, the one test for NTFS volumes, local volumes and volume roots,
// and what sysfs and udev tell of a mount's block device (removable, label).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvik::mounts {

// One line of mountinfo, with its octal escapes ("\040" for a blank) decoded.
struct MountEntry {
  int id = 0;
  int parent_id = 0;
  std::string device;       // "major:minor"
  std::string root;         // the mounted folder inside its file system
  std::string mount_point;  // absolute, as the kernel writes it (no trailing "/" except "/")
  std::string options;      // per-mount options
  std::string fs_type;      // "ext4", "cifs", "fuse.sshfs", ...
  std::string source;       // "/dev/sda1", "//host/share", "host:/export", ...
  std::string super_options;
};

inline constexpr const char* PROC_MOUNTINFO = "/proc/self/mountinfo";

// Parses mountinfo text; malformed lines are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// Reads and parses a mountinfo file; an unreadable file gives an empty table.
std::vector<MountEntry> read_mount_table(const std::filesystem::path& file = PROC_MOUNTINFO);

// Decodes the "\ooo" octal escapes the kernel writes for blanks, tabs, line feeds and "\".
std::string decode_mount_escapes(std::string_view text);

// Network file systems: files there are reached through a server. This is "a network folder"
// (polled for changes, no trash): not the same question as may_stall_fs.
bool is_network_fs(std::string_view fs_type);

// File systems where a file call may wait without end on something outside the kernel: every
// network file system, every FUSE mount ("fuse", "fuseblk", "fuse.*": its daemon is a process
// that can stop, hang or wait on a network of its own, whatever the subtype says), and autofs (a
// lookup there waits for the automount daemon, which mounts what it likes).
bool may_stall_fs(std::string_view fs_type);

// Whether calls on this mount may wait without end: a type of may_stall_fs, except a FUSE mount
// whose daemon serves a local disk. That is decided from what the mounting user cannot name
// freely: the type "fuseblk" (a block-device mount, which only root can make), over the device
// the kernel names in the table ("major:minor", never the source text), which sysfs knows as a
// block device built only on this machine's disks (a loop device's backing file, as the kernel
// reports it, on a mount that does not stall itself). Such a daemon waits on nothing outside this
// machine, and its folders are watched and walked like any local drive's. Every other FUSE mount
// ("fuse" with any source, ntfs-3g run on an image file directly included) may stall. Only the
// table and sysfs are read: nothing here can land on a mount.
bool may_stall(const std::vector<MountEntry>& table, const MountEntry& mount,
               const std::filesystem::path& sys_root = "/sys");

// Whether the modes of this mount's files are their own, so that an execute bit says a file
// was made runnable. Not on file systems with no Unix modes, where every file shows the one mode
// the mount's options give (vfat, msdos, exfat, hfs, the kernel's ntfs and ntfs3: Windows keeps
// no mode, and ntfs3 has its WSL mode attributes on files made under Linux only; an SMB share
// without the Unix or POSIX extensions or modes in its ACLs), nor on an NTFS volume served through
// FUSE (ntfs-3g, lowntfs-3g) unless the kernel checks modes there (default_permissions: ntfs-3g
// asks for it with `permissions`, and also with uid, gid or mask options, whose modes the user
// chose). Decided from the table; the one file call, reading the boot sector of an NTFS source,
// is made only on a FUSE mount that the stall rule calls a local disk.
bool keeps_unix_permissions(const std::vector<MountEntry>& table, const MountEntry& mount);

// The mount that holds the absolute path `path`: the longest mount point that is a component-wise
// prefix of it; of equal mount points the one listed last (mounted on top). Lexical only: ".." is
// resolved without touching the disk. None for a relative path or an empty table.
std::optional<MountEntry> find_mount(const std::vector<MountEntry>& table,
                                     const std::filesystem::path& path);

// NTFS mounts: the type "ntfs" (any letter case) or the kernel driver "ntfs3". The FUSE driver
// mounts a device as "fuseblk" (an image file through a loop device too); such a mount is NTFS
// when its source begins with the NTFS boot sector signature, or (a device this process may not
// read) when udev found NTFS on it. ntfs-3g run on an image file directly ("fuse") is no local
// volume: nothing but its source text says what serves it.
bool is_ntfs_fs_name(std::string_view fs_type);
bool is_ntfs_mount(const MountEntry& mount);

// True when the mount holding `path` is NTFS (in this process's mount table by default).
bool is_ntfs_volume(const std::vector<MountEntry>& table, const std::filesystem::path& path);
bool is_ntfs_volume(const std::filesystem::path& path);

// A block device by its numbers.
struct BlockDevice {
  unsigned major = 0;
  unsigned minor = 0;
  bool operator==(const BlockDevice&) const = default;
};

// The block device a mount's source names (following its link, as /dev/disk/by-* names are),
// or none when the source is no block device. A source whose path passes a mount that may stall
// (mount_that_may_stall) is never touched, nor read by is_ntfs_mount: it may not answer.
std::optional<BlockDevice> block_device_of(const std::string& source);

// Pseudo and image-only file systems that hold no user volume (proc, tmpfs, overlay, squashfs, ...).
bool is_pseudo_fs(std::string_view fs_type);

// A local volume: a mount that does not stall (may_stall) of no pseudo file system, whose source
// is a block device, or an NTFS volume served by ntfs-3g from a local disk, or a pool of a volume
// manager that has no single device (zfs).
bool is_local_volume(const std::vector<MountEntry>& table, const MountEntry& mount);

// True when sysfs says the device (or the disk a partition belongs to) is removable.
bool is_removable_device(const BlockDevice& device, const std::filesystem::path& sys_root = "/sys");

// The device's volume label from the udev links in /dev/disk/by-label ("" without one).
std::string volume_label(const BlockDevice& device, const std::filesystem::path& by_label = "/dev/disk/by-label");

// True when `path` is the folder a volume is mounted on ("/" or a mount point), compared
// lexically with trailing "/" ignored.
bool is_mount_root(const std::vector<MountEntry>& table, const std::filesystem::path& path);
bool is_mount_root(const std::filesystem::path& path);

// The drive form of a path, the one rule of what a drive root is: when `path`, however it is
// spelled ("/mnt/data", "/mnt/data/", "/mnt/data/./", "/mnt/x/../data"), names the folder a
// local volume is mounted on, that mount point with its trailing "/" ("/mnt/data/"; "/" stays
// "/"). None for a folder below a mount point, a network or pseudo file system, a relative path
// or text holding NUL. The mount table decides, never the spelling.
std::optional<std::string> drive_form(const std::vector<MountEntry>& table, std::string_view path);
std::optional<std::string> drive_form(std::string_view path);

// True when `path` is written exactly in its drive form: a registered drive root.
bool is_drive_form(const std::vector<MountEntry>& table, std::string_view path);
bool is_drive_form(std::string_view path);

}  // namespace sorvik::mounts
