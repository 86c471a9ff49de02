// The desktop's icon of a file type: the content type GIO guesses from a made-up name with
// the extension (no file is read), looked up in the user's icon theme.
#pragma once

#include <string_view>

#include "platform/pictures/pixels.h"

namespace sorvik::pictures {

// The icon of files with this extension (lower-case, may be empty), or of folders, at
// size x size pixels as straight RGBA. Fails with a short text.
Result<RgbaImage> type_icon(std::string_view ext, bool is_dir, int size);

}  // namespace sorvik::pictures
