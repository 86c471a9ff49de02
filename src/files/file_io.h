// Reading files whole and asking what a path is: the one home of these small steps. Reads
// open only regular files (a FIFO or device named like a file would block a reader for ever).
#pragma once

#include <filesystem>
#include <string>

#include "core/errors.h"

namespace sorvik::files {

// Opens a regular file for reading (O_NONBLOCK, so a FIFO never blocks the open), or returns
// -errno: EISDIR for a folder, EINVAL for anything else that is not a regular file.
int open_regular_file(const std::filesystem::path& path);

// The whole content of a regular file.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// The path names a folder (links followed).
bool is_directory(const std::filesystem::path& path);
// The path names a folder itself, not a symbolic link to one.
bool is_real_directory(const std::filesystem::path& path);

}  // namespace sorvik::files
