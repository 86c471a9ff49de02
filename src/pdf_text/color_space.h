// Colour spaces selected by cs and CS. Nothing of them reaches the text; the interpreter asks
// only whether the space is Pattern (then colour operands are not numbers).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pdf_text/core.h"

namespace sorvik::pdf_text {

struct TintTransform {
  enum class Kind : std::uint8_t { Sampled, Exponential, Stitching, Calculator };
  Kind kind = Kind::Stitching;
  std::vector<double> domain, range, encode, decode, c0, c1;
  std::vector<std::int64_t> size;
  std::int64_t bits_per_sample = 0;
  double n = 0;
  bool has_c0 = false, has_c1 = false;
  std::string data;  // Sampled and Calculator stream bytes
};

struct ColorSpace {
  enum class Kind : std::uint8_t {
    DeviceGray, DeviceRGB, DeviceCMYK, DeviceN, Pattern, CalRGB, CalGray, Lab, Separation, ICCBased,
    Indexed,
  };
  Kind kind = Kind::DeviceGray;
  std::vector<double> white_point, gamma, matrix, range;
  bool has_gamma = false, has_matrix = false, has_range = false;
  std::string colorant;                       // Separation
  std::shared_ptr<ColorSpace> alternate;      // Separation
  std::shared_ptr<TintTransform> tint;        // Separation
  std::string profile;                        // ICCBased
};

// The colour space that a cs / CS operand names; aborts on spaces it cannot read.
ColorSpace build_color_space(Doc& doc, Obj resources, const std::string& name);

}  // namespace sorvik::pdf_text
