// The data folder's lock: an exclusive lock on "sorvik.lock" in the data folder, held for the
// life of the process, so that two full instances never run on one database and one set of
// name stores (a start whose hand-over to the running instance failed must not run beside it).
#pragma once

#include <filesystem>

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

 private:
  int fd_ = -1;
};

// Takes the lock without waiting. Fails with a text that names the folder when another process
// holds it, or with the system's error when the lock file cannot be opened.
Result<DataFolderLock> lock_data_folder(const std::filesystem::path& data_dir);

}  // namespace sorvik::single_instance
