// A volume mounted on a folder for a test: a loop-mounted ext4 image, or an NTFS image mounted
// through ntfs-3g on a loop device. Where the machine cannot mount one (not root, no loop devices, no FUSE) the
// object says why, and the test skips. DriveTest is the fixture of the tests that add such a
// volume as a drive: names/ in the data folder as setup makes it, and an end that stops the
// drive's watchers and update thread before the volume is unmounted.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "indexer/names_collector.h"
#include "indexer_fixture.h"
#include "names/db_link.h"
#include "ntfs_fixture/ntfs_image.h"
#include "platform/spawn/spawn.h"
#include "volumes/image_fixture.h"

namespace sorvik::indexer::test {

enum class Volume { Ext4, Ntfs };

// A volume mounted on a folder for the life of the object; mounted() is false, with the reason,
// where this machine cannot mount it.
class MountedVolume {
 public:
  MountedVolume(Volume kind, const std::filesystem::path& image, const std::filesystem::path& at) : at_(at) {
    if (::geteuid() != 0) {
      reason_ = "mounting a volume needs root";
      return;
    }
    if (kind == Volume::Ntfs) {
      std::string error;
      if (!fixtures::make_ntfs_image(image.string(), {}, error)) {
        reason_ = error;
        return;
      }
      fuse_ = std::make_unique<volumes::testing::FuseMount>(image.string(), at);
      mounted_ = fuse_->mounted();
      if (!mounted_) reason_ = "FUSE mount not available here: " + fuse_->reason();
      return;
    }
    { std::ofstream f(image); }
    std::filesystem::resize_file(image, 32 << 20);
    auto made = spawn::run_program("mkfs.ext4", {"-q", "-F", image.string()}, {std::chrono::seconds(60)});
    if (!made || made->exit_code != 0) {
      reason_ = "mkfs.ext4 is not available";
      return;
    }
    auto mounted = spawn::run_program("mount", {"-o", "loop", image.string(), at.string()}, {std::chrono::seconds(60)});
    loop_ = mounted_ = mounted && mounted->exit_code == 0;
    if (!mounted_) reason_ = "loop mounts are not available here";
  }
  ~MountedVolume() {
    if (loop_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& reason() const { return reason_; }

 private:
  std::filesystem::path at_;
  std::unique_ptr<volumes::testing::FuseMount> fuse_;
  bool mounted_ = false;
  bool loop_ = false;
  std::string reason_;
};

class DriveTest : public IndexerTest {
 protected:
  void SetUp() override {
    IndexerTest::SetUp();
    NAMES_DIR.set(dir_.path() / "names");  // as setup does: names/ in the data folder
    names::install_db_link();
  }
  void TearDown() override {
    // The watchers go before the volume, so that it is not busy when it is unmounted.
    {
      std::unordered_map<std::int64_t, std::shared_ptr<watcher::WatcherEntry>> stopped;
      std::lock_guard lock(state_->watchers->mu);
      stopped.swap(state_->watchers->entries);
    }
    (void)state_->db->writer()->exec("DELETE FROM folders");
    wake_names_collectors();
    IndexerTest::TearDown();
    volume_.reset();
  }

  // Mounts a volume of the kind on the test's root folder; false (with volume_->reason()) where
  // this machine cannot.
  bool mount(Volume kind) {
    volume_ = std::make_unique<MountedVolume>(kind, dir_.path() / "volume.img", root());
    return volume_->mounted();
  }

  std::unique_ptr<MountedVolume> volume_;
};

}  // namespace sorvik::indexer::test
