// File metadata as a directory walk and single-path checks read it: one statx per entry, links
// not followed unless asked, the birth time where the file system keeps one.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/errors.h"

namespace sorvik::files {

// What a directory listing's lstat gives of one entry (links are never followed).
struct FileMeta {
  bool is_dir = false;      // a directory (never true for a symbolic link)
  bool is_symlink = false;  // the entry itself is a symbolic link
  std::uint64_t size = 0;
  std::int64_t mtime = 0;   // Unix seconds of the last modification
  std::int64_t btime = 0;   // Unix seconds of creation; 0 when the file system does not tell
};

// The metadata statx gave (with STATX_TYPE, MODE, SIZE, MTIME and BTIME asked for).
FileMeta meta_of_statx(const struct statx& stx);
// The metadata a stat or lstat gave (no birth time: stat does not tell it).
FileMeta meta_of_stat(const struct stat& st);

// lstat (statx with the birth time where the file system keeps one) of a single path.
Result<FileMeta> file_meta(const std::filesystem::path& path);
// The same for a name inside an open folder (dir_fd), or a path when dir_fd is AT_FDCWD;
// follow says whether a symbolic link at that place is followed. Errors name path_for_errors.
Result<FileMeta> file_meta_at(int dir_fd, const char* name, bool follow, std::string_view path_for_errors);

}  // namespace sorvik::files
