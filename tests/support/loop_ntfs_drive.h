// A Windows drive as a dual-boot user has one: an NTFS volume (made with mkntfs) on a loop device,
// mounted through ntfs-3g (type fuseblk; without options every file shows as rwxrwxrwx). The
// object says why where this machine cannot make one (not root, no mkntfs or ntfs-3g, no loop
// device or FUSE), and takes the mount and the loop device away when it goes, also when the test
// failed.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/testing.h"

namespace sorvik::testing {

class LoopNtfsDrive {
 public:
  // An image of `size_mb` MB at `image`, mounted at `at` by `driver` ("ntfs-3g" or "lowntfs-3g")
  // with `options` ("permissions", ...).
  LoopNtfsDrive(const std::filesystem::path& image, const std::filesystem::path& at,
                std::vector<std::string> options = {}, const std::string& driver = "ntfs-3g", int size_mb = 64)
      : at_(at) {
    if (::geteuid() != 0) {
      reason_ = "a loop device needs root";
      return;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      reason_ = "/dev/fuse cannot be used";
      return;
    }
    std::filesystem::create_directories(at);
    { std::ofstream(image.string()); }
    std::filesystem::resize_file(image, static_cast<std::uintmax_t>(size_mb) << 20);
    const auto made = run_process("/usr/sbin/mkntfs", {"-F", "-Q", image.string()});
    if (made.exit_code != 0) {
      reason_ = "mkntfs cannot make an image: " + made.err;
      return;
    }
    const auto loop = run_process("/usr/sbin/losetup", {"--find", "--show", image.string()});
    if (loop.exit_code != 0) {
      reason_ = "no loop device: " + loop.err;
      return;
    }
    device_ = loop.out.substr(0, loop.out.find('\n'));
    std::vector<std::string> args;
    for (const auto& o : options) args.insert(args.end(), {"-o", o});
    args.insert(args.end(), {device_, at.string()});
    const auto mounted = run_process("/usr/bin/" + driver, args);
    mounted_ = mounted.exit_code == 0;
    if (!mounted_) reason_ = driver + " cannot mount here: " + mounted.err;
  }
  ~LoopNtfsDrive() {
    // The driver lets go of the device once the volume is unmounted; a watcher of the program
    // that still holds it would make a plain unmount fail, so the last resort is a lazy one.
    if (mounted_ && run_process("/usr/bin/umount", {at_.string()}).exit_code != 0) ::umount2(at_.c_str(), MNT_DETACH);
    // A device still open is detached once its last user closes it.
    if (!device_.empty()) run_process("/usr/sbin/losetup", {"-d", device_});
  }
  LoopNtfsDrive(const LoopNtfsDrive&) = delete;
  LoopNtfsDrive& operator=(const LoopNtfsDrive&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& reason() const { return reason_; }
  const std::string& device() const { return device_; }

 private:
  std::filesystem::path at_;
  std::string device_;
  bool mounted_ = false;
  std::string reason_;
};

}  // namespace sorvik::testing
