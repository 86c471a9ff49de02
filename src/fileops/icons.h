// "file_icon": the desktop icon of a result row's file type (or of folders) as a PNG data URL,
// kept for the life of the process per lower-cased extension. No file is read, so no path
// passes the guard.
#pragma once

#include <string>
#include <string_view>

#include "core/errors.h"

namespace sorvik::fileops {

// Edge of the icons in pixels.
inline constexpr int kIconSize = 32;

// The cached or freshly made data URL. "invalid ext" for an extension of more than 16
// characters or one with anything but ASCII letters and digits (files only).
Result<std::string> file_icon(std::string_view ext, bool is_dir);

// How many icons were made (not taken from the cache) so far; for tests.
std::size_t icons_made();

}  // namespace sorvik::fileops
