// A picture as straight-alpha RGBA bytes, rows top to bottom, and reading one from a PNG file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/errors.h"

namespace sorvik::pictures {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4
};

// A PNG file (nothing else is decoded) scaled down, keeping its aspect, so that neither side is
// larger than max_side, with its text chunks ("Thumb::MTime" -> "1700000000").
struct LoadedPng {
  RgbaImage image;
  std::map<std::string, std::string> text;
};
Result<LoadedPng> load_png_fitted(const std::filesystem::path& file, int max_side);

}  // namespace sorvik::pictures
