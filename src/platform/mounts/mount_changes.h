// Following the mount table while the program runs: which mount a folder is the root of now
// (a mount's unique id, never given to another mount), and a wait that ends when a mount
// appears or goes (the kernel flags /proc/self/mountinfo) or when it is stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace sorvik::mounts {

// The unique id of the mount whose root `path` is now; none when `path` is no mount root (the
// volume was unmounted, leaving the folder it was mounted on) or cannot be read, and none,
// without asking it, when a mount that may stall is there now (a share mounted in the place of
// a drive is not that drive).
std::optional<std::uint64_t> mount_root_id(const std::string& path);

class MountTableChanges {
 public:
  MountTableChanges();
  ~MountTableChanges();
  MountTableChanges(const MountTableChanges&) = delete;
  MountTableChanges& operator=(const MountTableChanges&) = delete;

  // Waits until the mount table changes, `limit` passes or stop() is called; false once stopped.
  bool wait(std::chrono::milliseconds limit);
  // True when the mount table changed since the last wait or look (never waits). One thread at
  // a time.
  bool changed();
  // Ends every wait, now and later (any thread).
  void stop();

 private:
  int table_fd_ = -1;  // /proc/self/mountinfo, read to the end after each change
  int stop_fd_ = -1;   // an eventfd written by stop()
};

}  // namespace sorvik::mounts
