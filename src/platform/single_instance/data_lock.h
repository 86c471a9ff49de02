// The data folder's lock: an exclusive lock on "sorvik.lock" in the data folder, held for the
// life of the process, so that two full instances never run on one database and one set of
// name stores (a start whose hand-over to the running instance failed must not run beside it).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/errors.h"

namespace sorvik::single_instance {

inline constexpr const char* DATA_LOCK_FILE = "sorvik.lock";

// The lock while it is held; dropping it releases the lock (the file stays).
class DataFolderLock {
 public:
  DataFolderLock() = default;
  explicit DataFolderLock(int fd) : fd_(fd) {}
  DataFolderLock(DataFolderLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DataFolderLock& operator=(DataFolderLock&& other) noexcept;
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;
  ~DataFolderLock();
  bool held() const { return fd_ >= 0; }
  // Lets go of the lock now (the process may still run on for a moment).
  void release();

 private:
  int fd_ = -1;
};

// Takes the lock, trying again for up to `wait` while another process holds it. Fails with
// kErrDataFolderHeld and held_elsewhere_text, or with the system's error when the lock file
// cannot be opened.
Result<DataFolderLock> lock_data_folder(const std::filesystem::path& data_dir,
                                        std::chrono::milliseconds wait = std::chrono::milliseconds(0));

// Why the lock is held elsewhere, in the UI language of this moment: the folder, the process
// holding it (when it is known, and whether it is still ending) and how to go on.
std::string held_elsewhere_text(const std::filesystem::path& data_dir);

// The process holding the lock on `file` (from /proc/locks), if any is known.
std::optional<pid_t> lock_holder(const std::filesystem::path& file);

}  // namespace sorvik::single_instance
