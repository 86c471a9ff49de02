// PNG encoding through libpng into memory, and the data URL form.
#include "fileops/png.h"

#include <png.h>
#include <sodium.h>

#include <csetjmp>
#include <vector>

namespace sorvik::fileops {

namespace {

// Encodes RGBA pixels as a PNG in memory and wraps PNG bytes in a base64 data URL. One Sink on the
// encoder's stack is handed to libpng both as error pointer and as write pointer, so the callbacks
// collect output and error text without globals. A libpng error jumps back into encode_rgba_png,
// which frees the structs and returns the text.
struct Sink {
  std::string bytes;
  std::string error;
};

void on_write(png_structp png, png_bytep data, png_size_t len) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  sink->bytes.append(reinterpret_cast<const char*>(data), len);
}

void on_flush(png_structp) {}

// libpng requires that an error handler never return, hence the jump; the text is copied first.
void on_error(png_structp png, png_const_charp text) {
  auto* sink = static_cast<Sink*>(png_get_error_ptr(png));
  sink->error = text ? text : "png error";
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

}  // namespace

Result<std::string> encode_rgba_png(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba) {
  if (width == 0 || height == 0 || rgba.size() != std::size_t{width} * height * 4) {
    return fail(AppError::msg("png: the pixel buffer does not match the picture's size"));
  }
  Sink sink;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, on_error, on_warning);
  if (png == nullptr) return fail(AppError::msg("png: out of memory"));
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return fail(AppError::msg("png: out of memory"));
  }
  // Filled before setjmp, so a jump back skips no construction and the return frees it. With width
  // 3, row 2 starts at byte 24.
  std::vector<png_const_bytep> rows(height);
  for (std::uint32_t y = 0; y < height; ++y) rows[y] = rgba.data() + std::size_t{y} * width * 4;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return fail(AppError::msg("png: " + sink.error));
  }
  png_set_write_fn(png, &sink, on_write, on_flush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_rows(png, const_cast<png_bytepp>(rows.data()), height);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::move(sink.bytes);
}

std::string png_data_url(std::string_view png) {
  // The encoded length includes the NUL: 3 bytes give 5, cut to 4 below.
  std::string b64(sodium_base64_encoded_len(png.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(png.data()), png.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  b64.resize(b64.size() - 1);  // the terminating NUL
  return "data:image/png;base64," + b64;
}

}  // namespace sorvik::fileops
