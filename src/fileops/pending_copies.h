// The record of copies (and exports) in progress: each running one lists, in a file of the
// data folder's "pending-copies" folder, every hidden temporary name it is about to create.
// One that ends removes its record; a process killed mid-write leaves it, and the next start
// deletes the temporary files it names, so a cut-off copy never outlives the run that made it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sorvik::fileops {

inline constexpr const char* kPendingCopiesFolder = "pending-copies";

class PendingCopyRecord {
 public:
  // No record (and no clean-up later) when the data folder is unknown or cannot be written.
  // `label` tells the records of one process apart ("copy-3", "export-1").
  PendingCopyRecord(const std::optional<std::filesystem::path>& data_dir, std::string_view label);
  ~PendingCopyRecord();
  PendingCopyRecord(const PendingCopyRecord&) = delete;
  PendingCopyRecord& operator=(const PendingCopyRecord&) = delete;

  // Notes a temporary path before it is created.
  void note(const std::string& temp_path);

 private:
  int fd_ = -1;
  std::filesystem::path file_;
};

// At start: deletes the temporary files every record names (only names of our own temporary
// form, only regular files, links never followed) and the records. Returns how many files went.
std::size_t remove_copy_leftovers(const std::filesystem::path& data_dir);

}  // namespace sorvik::fileops
