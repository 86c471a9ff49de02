// Files that are whole or absent: a new file is written under a hidden temporary name of our
// own beside its final place, then moved there in one step once complete. A process killed
// mid-write leaves only the temporary name, never a cut-off file under the final one.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/errors.h"

namespace sorvik::files {

// The prefix of every temporary name made here; start-up clean-up recognises leftovers by it.
inline constexpr std::string_view kPartPrefix = ".sorvik-part-";

struct TempFile {
  int fd = -1;
  std::string path;
};

// Creates a new, exclusive temporary file in `dir` (O_EXCL, never following a link), named
// kPartPrefix, 16 random letters and digits, ".part", so it can never be a user's file.
// `before_create`, when given, is told each name before the file is made (a record of pending
// writes then holds every name a killed process may leave).
using NameHook = std::function<void(const std::string&)>;
Result<TempFile> create_temp_beside(const std::string& dir, mode_t mode = 0666, const NameHook& before_create = {});

// True for a base name create_temp_beside can make.
bool is_part_name(std::string_view name);

// A fresh name of that form in `dir` (nothing is created): a name no user file has, for a caller
// that creates the file itself (O_EXCL, never through a link) or moves an item there.
std::string part_path_in(const std::string& dir);

// `count` random letters and digits of the alphabet those names use.
std::string random_part_token(std::size_t count);
// The name of that form in `dir` whose letters and digits are `token` (16 of them): a name chosen
// ahead, so that a record can hold it before anything is made under it.
std::string part_path_with(const std::string& dir, std::string_view token);

// A complete temporary file goes to its final name with files::move_without_replacing
// (files/move_file.h).

}  // namespace sorvik::files
