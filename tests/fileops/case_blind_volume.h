// An NTFS volume mounted as a Windows drive often is on Linux: an image made with mkntfs on a
// loop device, through lowntfs-3g with "ignore_case" (a name in any letter case finds the file,
// and listings show every name in lower case). What the volume really holds is read with ntfsls
// once it is unmounted. The destructor unmounts and lets go of the loop device, also when a test
// failed half-way.
#pragma once

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "support/testing.h"
#include "volumes/image_fixture.h"

namespace sorvik::fileops::test {

class CaseBlindVolume {
 public:
  explicit CaseBlindVolume(const std::filesystem::path& base) : image_(base / "blind.img"), mnt_(base / "mnt") {
    namespace fs = std::filesystem;
    fs::create_directories(mnt_);
    for (const char* tool : {"mkntfs", "lowntfs-3g", "losetup", "ntfsls"}) {
      if (volumes::testing::find_program(tool).empty()) {
        reason_ = std::string(tool) + " is not installed";
        return;
      }
    }
    { std::ofstream(image_.string()); }
    fs::resize_file(image_, 64ull << 20);
    const auto made = run("mkntfs", {"-F", "-Q", image_.string()});
    if (made.exit_code != 0) {
      reason_ = "mkntfs failed: " + made.err;
      return;
    }
    const auto loop = run("losetup", {"-f", "--show", image_.string()});
    if (loop.exit_code != 0) {
      reason_ = "no loop device: " + loop.err;
      return;
    }
    loop_ = loop.out.substr(0, loop.out.find('\n'));
    const auto mounted = run("lowntfs-3g", {"-o", "ignore_case", loop_, mnt_.string()});
    if (mounted.exit_code != 0) {
      reason_ = "lowntfs-3g cannot mount here: " + mounted.err;
      return;
    }
    mounted_ = true;
  }
  ~CaseBlindVolume() {
    unmount();
    if (!loop_.empty()) run("losetup", {"-d", loop_});
  }
  CaseBlindVolume(const CaseBlindVolume&) = delete;
  CaseBlindVolume& operator=(const CaseBlindVolume&) = delete;

  const std::string& skip_reason() const { return reason_; }
  const std::filesystem::path& root() const { return mnt_; }

  // The names a folder of the volume holds (`rel` from its root), as NTFS keeps them. The volume
  // is unmounted for it, and stays so.
  std::set<std::string> names_on_disk(const std::string& rel) {
    unmount();
    const auto listed = run("ntfsls", {"-p", "/" + rel, loop_});
    std::set<std::string> out;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line != "." && line != "..") out.insert(line);
    }
    return out;
  }

 private:
  static sorvik::testing::ProcessResult run(const char* tool, const std::vector<std::string>& args) {
    return sorvik::testing::run_process(volumes::testing::find_program(tool), args);
  }
  void unmount() {
    if (!mounted_) return;
    run("umount", {mnt_.string()});
    mounted_ = false;
  }

  std::filesystem::path image_;
  std::filesystem::path mnt_;
  std::string loop_;
  bool mounted_ = false;
  std::string reason_;
};

}  // namespace sorvik::fileops::test
