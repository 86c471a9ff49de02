// The record of copies (and exports) in progress: each running one lists, in a file of the
// data folder's "pending-copies" folder, every hidden temporary name it is about to create.
// One that ends removes its record, unless a temporary file could not be removed (its share did
// not answer); a process killed mid-write leaves it. A later start deletes the temporary files
// the records name, in the background and through the bounded file calls: a file whose share
// does not answer stays recorded for the start after, and holds up nothing meanwhile.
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
  // Removes a temporary file the copy gave up on. When it cannot be removed now (its share does
  // not answer), the record stays after the copy, so that a later start removes it.
  void discard(const std::string& temp_path);

 private:
  int fd_ = -1;
  bool keep_ = false;  // a noted file is still there: the record outlives the copy
  std::filesystem::path file_;
};

// Deletes the temporary files the records of earlier processes name (only names of our own
// temporary form, only regular files, links never followed), each through the bounded calls, and
// each record once nothing it names is left. A file whose share does not answer (or for which no
// helper could be started) stays in its record for a later start. This process's own records are
// left alone, so it runs beside this run's copies, off the start's way. Returns how many files went.
std::size_t remove_copy_leftovers(const std::filesystem::path& data_dir);

}  // namespace sorvik::fileops
