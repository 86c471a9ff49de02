// Which mounts keep each file's Unix mode, from the mount table alone: file systems without modes,
// NTFS through FUSE unless the kernel checks modes there, SMB shares by their extensions.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/mounts/mounts.h"
#include "support/testing.h"

namespace sorvik {
namespace {

TEST(UnixModes, DecidedFromTheMount) {
  sorvik::testing::TempDir dir;
  // What the NTFS test reads of a source: the boot sector's OEM id.
  sorvik::testing::write_file(dir / "ntfs.img", std::string("\xEB\x52\x90NTFS    ") + std::string(501, '\0'));
  sorvik::testing::write_file(dir / "other.img", std::string(512, '\0'));
  const std::string ntfs = (dir / "ntfs.img").string();
  const std::string other = (dir / "other.img").string();
  const std::string fuse = "rw,user_id=0,group_id=0,allow_other,blksize=4096";
  const std::string fuse_checked = "rw,user_id=0,group_id=0,default_permissions,allow_other,blksize=4096";
  const std::string smb = "rw,vers=3.1.1,file_mode=0755,dir_mode=0755,soft,";
  struct Case {
    const char* type;
    std::string source;
    std::string options;
    bool keeps;
  } cases[] = {
      {"ext4", "/dev/sda1", "rw", true},
      {"btrfs", "/dev/sda2", "rw,ssd", true},
      {"vfat", "/dev/sdb1", "rw,fmask=0022,dmask=0022", false},
      {"msdos", "/dev/sdb1", "rw", false},
      {"exfat", "/dev/sdb1", "rw,fmask=0022", false},
      {"ntfs3", "/dev/sdb1", "rw,uid=1000,gid=1000,iocharset=utf8", false},
      {"ntfs", "/dev/sdb1", "ro", false},
      {"fuseblk", ntfs, fuse, false},         // ntfs-3g, lowntfs-3g: every file rwxrwxrwx
      {"fuseblk", ntfs, fuse_checked, true},  // with permissions (or masks the user chose)
      {"fuseblk", other, fuse, true},         // not NTFS: its daemon's modes count
      {"fuse", ntfs, fuse, true},             // not over a block device: may stall, never looked at
      {"fuse.sshfs", "host:/x", "rw,user_id=0,group_id=0", true},
      {"nfs4", "server:/export", "rw,vers=4.2", true},
      {"cifs", "//host/share", smb + "nounix,serverino", false},
      {"cifs", "//host/share", smb + "unix,serverino", true},
      {"smb3", "//host/share", smb + "posix,serverino", true},
      {"cifs", "//host/share", smb + "cifsacl,nounix", true},
  };
  const auto table = mounts::read_mount_table();
  // A FUSE block mount counts as a local disk only over a block device of this machine's own
  // disks, as the kernel names it: a disk some mount of this machine is on stands in for the image's.
  std::string disk;
  for (const auto& m : table) {
    if (disk.empty() && !m.device.starts_with("0:") && !mounts::may_stall(table, m) &&
        std::filesystem::exists("/sys/dev/block/" + m.device)) {
      disk = m.device;
    }
  }
  if (disk.empty()) GTEST_SKIP() << "no mount of this machine is on a block device";
  for (const auto& c : cases) {
    mounts::MountEntry m;
    m.mount_point = (dir.path() / "mnt").string();
    m.device = std::string(c.type) == "fuseblk" ? disk : "0:99";
    m.fs_type = c.type;
    m.source = c.source;
    m.super_options = c.options;
    EXPECT_EQ(mounts::keeps_unix_permissions(table, m), c.keeps) << c.type << " " << c.source << " " << c.options;
  }
}

}  // namespace
}  // namespace sorvik
