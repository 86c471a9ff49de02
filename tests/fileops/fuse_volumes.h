// The FUSE file systems that refuse RENAME_NOREPLACE, mounted for a test: an NTFS volume
// through ntfs-3g (a 64 MB image made with mkntfs on a loop device, as a dual-boot user's drive) and a share of a
// local folder through sshfs and a local sftp-server (support/stalled_mount.h, answering), also
// with hard links refused; and, beside them, a plain local folder. Each says why when this
// machine cannot mount it.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/stalled_mount.h"
#include "support/testing.h"
#include "volumes/image_fixture.h"

namespace sorvik::fileops::test {

enum class Fs { Local, Ntfs, Share, ShareWithoutLinks };

inline const char* fs_name(Fs kind) {
  switch (kind) {
    case Fs::Local: return "local";
    case Fs::Ntfs: return "ntfs-3g";
    case Fs::Share: return "sshfs";
    case Fs::ShareWithoutLinks: return "sshfs without links";
  }
  return "";
}
inline void PrintTo(Fs kind, std::ostream* os) { *os << fs_name(kind); }

// One volume of `kind` mounted at `base`/mnt (its image or served folder in `base` too); root()
// is where the tests put their files.
class FuseVolume {
 public:
  FuseVolume(Fs kind, const std::filesystem::path& base) : mnt_(base / "mnt") {
    namespace fs = std::filesystem;
    fs::create_directories(mnt_);
    if (kind == Fs::Local) return;
    if (kind == Fs::Ntfs) {
      mount_ntfs(base / "ntfs.img");
      return;
    }
    fs::create_directories(base / "remote");
    sorvik::testing::StalledMountOptions options;
    if (kind == Fs::ShareWithoutLinks) options.more.push_back("disable_hardlink");
    share_ = std::make_unique<sorvik::testing::StalledMount>(base / "remote", mnt_, base / "sshfs.log", options);
    reason_ = share_->skip_reason();
  }

  const std::string& skip_reason() const { return reason_; }
  const std::filesystem::path& root() const { return mnt_; }

 private:
  void mount_ntfs(const std::filesystem::path& image) {
    const std::string mkntfs = volumes::testing::find_program("mkntfs");
    if (mkntfs.empty()) {
      reason_ = "mkntfs is not installed";
      return;
    }
    { std::ofstream(image.string()); }
    std::filesystem::resize_file(image, 64ull << 20);
    const auto made = sorvik::testing::run_process(mkntfs, {"-F", "-Q", image.string()});
    if (made.exit_code != 0) {
      reason_ = "mkntfs failed: " + made.err;
      return;
    }
    ntfs_ = std::make_unique<volumes::testing::FuseMount>(image.string(), mnt_);
    if (!ntfs_->mounted()) reason_ = "ntfs-3g cannot mount here: " + ntfs_->reason();
  }

  std::filesystem::path mnt_;
  std::unique_ptr<volumes::testing::FuseMount> ntfs_;
  std::unique_ptr<sorvik::testing::StalledMount> share_;
  std::string reason_;
};

}  // namespace sorvik::fileops::test
