// Copying a GdkPixbuf (3 or 4 channels, 8 bits, any row stride) into RGBA.
#include "platform/pictures/pixbuf.h"

#include <algorithm>

namespace sorvik::pictures {

namespace {

// Turns a GdkPixbuf into tightly packed RGBA bytes. fitted_rgba turns away layouts the copy loop
// cannot read, shrinks a picture with a side over max_side, and passes the result to copy_rgba,
// which relies on those checks and makes none itself. The caller keeps its reference to the pixbuf
// it hands in; the scaled one made here is released here.
RgbaImage copy_rgba(GdkPixbuf* pb) {
  RgbaImage out;
  const int w = gdk_pixbuf_get_width(pb);
  const int h = gdk_pixbuf_get_height(pb);
  const int channels = gdk_pixbuf_get_n_channels(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  const guchar* src = gdk_pixbuf_read_pixels(pb);
  out.width = static_cast<std::uint32_t>(w);
  out.height = static_cast<std::uint32_t>(h);
  out.pixels.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  for (int y = 0; y < h; ++y) {
    // Source rows start stride bytes apart and may end in padding, while output rows are exactly w
    // * 4 bytes, so the two offsets are computed separately.
    const guchar* row = src + static_cast<std::ptrdiff_t>(y) * stride;
    std::uint8_t* dst = out.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w) * 4;
    for (int x = 0; x < w; ++x) {
      const guchar* px = row + static_cast<std::ptrdiff_t>(x) * channels;
      dst[x * 4 + 0] = px[0];
      dst[x * 4 + 1] = px[1];
      dst[x * 4 + 2] = px[2];
      dst[x * 4 + 3] = channels >= 4 ? px[3] : 255;
    }
  }
  return out;
}

}  // namespace

Result<RgbaImage> fitted_rgba(GdkPixbuf* pixbuf, int max_side) {
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
      gdk_pixbuf_get_n_channels(pixbuf) < 3) {
    return fail(AppError::msg("unsupported picture layout"));
  }
  const int w = gdk_pixbuf_get_width(pixbuf);
  const int h = gdk_pixbuf_get_height(pixbuf);
  if (w <= 0 || h <= 0) return fail(AppError::msg("empty picture"));
  // Small pictures are not enlarged: 48x48 asked for at 128 stays 48x48.
  if (w <= max_side && h <= max_side) return copy_rgba(pixbuf);
  const double scale = static_cast<double>(max_side) / std::max(w, h);
  // 4000x3000 at 256 gives scale 0.064 and 256x192. A very flat 5000x5 would round to height 0, so
  // each side is held to at least 1.
  const int nw = std::max(1, static_cast<int>(w * scale + 0.5));
  const int nh = std::max(1, static_cast<int>(h * scale + 0.5));
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pixbuf, nw, nh, GDK_INTERP_BILINEAR);
  if (scaled == nullptr) return fail(AppError::msg("cannot scale the picture"));
  RgbaImage out = copy_rgba(scaled);
  g_object_unref(scaled);
  return out;
}

}  // namespace sorvik::pictures
