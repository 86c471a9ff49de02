// Pictures for the page: RGBA pixels encoded as PNG, and PNG bytes as a data URL.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/errors.h"

namespace sorvik::fileops {

// An 8-bit RGBA PNG (colour type 6, not interlaced, rows top to bottom) of width x height
// pixels given as width * height * 4 bytes of straight-alpha RGBA. Fails with the encoder's
// text (a Msg error).
Result<std::string> encode_rgba_png(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba);

// "data:image/png;base64," followed by the standard base64 of the bytes.
std::string png_data_url(std::string_view png);

}  // namespace sorvik::fileops
