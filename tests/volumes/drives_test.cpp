// The drive lists over a mount-table fixture: which mounts are fixed NTFS drives, which are
// offered as extra drives and with which kind and label, and what is never offered.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <set>

#include "support/testing.h"
#include "volumes/drives.h"

namespace sorvik::volumes {
namespace {

// The fixture's devices: removable flags, labels, sizes and NTFS boot sectors as the system
// would report them; the accounts "me" (this process's user) and "other".
DriveProbe fixture_probe(std::string home = "/home/me") {
  static const std::map<std::string, mounts::BlockDevice> devices = {
      {"/dev/sda1", {8, 1}},  {"/dev/sda2", {8, 2}},  {"/dev/sda3", {8, 3}},  {"/dev/sda4", {8, 4}},
      {"/dev/sdb1", {8, 17}}, {"/dev/sdc1", {8, 33}}, {"/dev/sr0", {11, 0}},  {"/dev/loop3", {7, 3}},
      {"/dev/sdd1", {8, 49}}, {"/dev/sdd2", {8, 50}}, {"/dev/sde1", {8, 65}}, {"/dev/sdf1", {8, 81}},
      {"/dev/sdg1", {8, 97}}, {"/dev/sdg2", {8, 98}}};
  // sysfs knows the fixture's disks (a fuseblk mount is local only over one it knows).
  static const sorvik::testing::TempDir sys;
  for (const auto& [source, dev] : devices) {
    std::filesystem::create_directories(sys.path() / "dev/block" / fmt::format("{}:{}", dev.major, dev.minor));
  }
  DriveProbe p;
  p.mount_table = [] {
    return mounts::read_mount_table(std::string(SORVIK_FIXTURES) + "/volumes/mountinfo");
  };
  p.may_stall = [](const std::vector<mounts::MountEntry>& table, const mounts::MountEntry& m) {
    return mounts::may_stall(table, m, sys.path());
  };
  p.block_device = [](const std::string& source) -> std::optional<mounts::BlockDevice> {
    auto it = devices.find(source);
    if (it == devices.end()) return std::nullopt;
    return it->second;
  };
  p.removable = [](const mounts::BlockDevice& d) { return d.minor == 17 || d.minor == 33 || d.minor == 65; };
  p.is_ntfs = [](const mounts::MountEntry& m) { return m.fs_type == "ntfs3" || m.source == "/dev/sda3"; };
  p.label = [](const mounts::BlockDevice& d) -> std::string {
    if (d.minor == 17) return "USB";
    if (d.minor == 4) return "Data";
    return "";
  };
  // Every volume reports a size; a network mount, or one reached through it, is never asked.
  p.total_bytes = [](const std::string& mount_point) -> std::uint64_t {
    if (mount_point.starts_with("/net/") || mount_point.starts_with("/home/me/remote") ||
        mount_point.starts_with("/mnt/named")) {
      ADD_FAILURE() << "asked the size of " << mount_point;
    }
    return 1000 + mount_point.size();
  };
  p.home_dir = [home] { return home; };
  p.other_user = [](const std::string& name) { return name == "other"; };
  return p;
}

TEST(DriveLists, FixedNtfsDrivesAndTheOthersInPathOrder) {
  const auto probe = fixture_probe();
  EXPECT_EQ(fixed_drives(probe), (std::vector<std::string>{"/mnt/win/"}));
  // "/" (ext4) and "/srv/data" (exFAT) are fixed drives of another file system; the removable
  // NTFS disk is offered as removable; every mounted share is offered as it stands in the mount
  // table, without a size; a stick mounted inside a share gets no size either (reaching it goes
  // through the share). Not offered: the bind mount of a folder of /srv/data, the CD-ROM, the
  // boot partition, pseudo file systems, package images, whatever is mounted in the media
  // folders of the user "other", and a FUSE mount that names a disk as its source (any user may
  // mount sshfs so), nor the disk mounted inside it. "/media/disks" names no user: its volume
  // is offered.
  EXPECT_EQ(list_extra_drives(probe), (std::vector<ExtraDrive>{
                                          {"/", "local", "", true, 1001},  // holds /home/me
                                          {"/home/me/remote/", "network", "", false, 0},
                                          {"/media/disks/Spare/", "local", "", false, 1018},
                                          {"/media/me/Black Disk/", "removable", "", false, 1020},
                                          {"/media/me/USB/", "removable", "USB", false, 1013},
                                          {"/mnt/named/disk/", "local", "", false, 0},
                                          {"/net/off/", "network", "", false, 0},
                                          {"/net/share/", "network", "", false, 0},
                                          {"/net/share/stick/", "removable", "", false, 0},
                                          {"/srv/data/", "local", "Data", false, 1009},
                                      }));
}

TEST(DriveLists, TheHomeFolderMarksTheDeepestDriveHoldingIt) {
  struct Case {
    std::string home;
    std::string marked;  // "" for none
  };
  for (const auto& c : {Case{"/home/me", "/"}, Case{"/srv/data/me", "/srv/data/"}, Case{"/srv/data", "/srv/data/"},
                        Case{"/srv/database", "/"}, Case{"", ""}, Case{"relative/me", ""}}) {
    std::vector<std::string> marked;
    for (const auto& d : list_extra_drives(fixture_probe(c.home))) {
      if (d.home) marked.push_back(d.path);
    }
    EXPECT_EQ(marked, c.marked.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.marked}) << c.home;
  }
}

TEST(DriveLists, VolumeInfoNamesNtfsForEveryNtfsDriver) {
  const auto probe = fixture_probe();
  EXPECT_EQ(volume_info(probe, "/mnt/win/"), (VolumeInfo{"", "NTFS"}));
  EXPECT_EQ(volume_info(probe, "/media/me/Black Disk"), (VolumeInfo{"", "NTFS"}));
  EXPECT_EQ(volume_info(probe, "/srv/data/"), (VolumeInfo{"Data", "exfat"}));
  EXPECT_FALSE(volume_info(probe, "/srv/data/sub/"));
  EXPECT_FALSE(volume_info(probe, "/proc/"));
}

TEST(DriveLists, RemovableFlagOfAPartitionIsItsDisks) {
  // sysfs: /sys/dev/block/8:17 is a partition whose disk says removable; 8:2 a fixed disk's one.
  sorvik::testing::TempDir sys;
  namespace fs = std::filesystem;
  fs::create_directories(sys.path() / "block/sdb/sdb1");
  fs::create_directories(sys.path() / "block/sda/sda2");
  fs::create_directories(sys.path() / "dev/block");
  sorvik::testing::write_file(sys.path() / "block/sdb/removable", "1\n");
  sorvik::testing::write_file(sys.path() / "block/sdb/sdb1/partition", "1\n");
  sorvik::testing::write_file(sys.path() / "block/sda/removable", "0\n");
  sorvik::testing::write_file(sys.path() / "block/sda/sda2/partition", "2\n");
  fs::create_directory_symlink("../../block/sdb/sdb1", sys.path() / "dev/block/8:17");
  fs::create_directory_symlink("../../block/sda/sda2", sys.path() / "dev/block/8:2");
  EXPECT_TRUE(mounts::is_removable_device({8, 17}, sys.path()));
  EXPECT_FALSE(mounts::is_removable_device({8, 2}, sys.path()));
  EXPECT_FALSE(mounts::is_removable_device({8, 99}, sys.path()));
}

TEST(DriveLists, LabelComesFromTheUdevLinkWithItsEscapesDecoded) {
  const auto loop = mounts::block_device_of("/dev/loop0");
  if (!loop) GTEST_SKIP() << "no block device /dev/loop0 here";
  sorvik::testing::TempDir by_label;
  std::filesystem::create_symlink("/dev/loop0", by_label.path() / "My\\x20Disk\\x2fA");
  std::filesystem::create_symlink("/dev/null", by_label.path() / "not-a-disk");
  EXPECT_EQ(mounts::volume_label(*loop, by_label.path()), "My Disk/A");
  EXPECT_EQ(mounts::volume_label({*loop}, "/nonexistent"), "");
}

}  // namespace
}  // namespace sorvik::volumes
