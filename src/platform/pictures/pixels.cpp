// Reading PNG files through gdk-pixbuf's PNG loader alone, with a size cap.
#include "platform/pictures/pixels.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "files/file_io.h"
#include "platform/pictures/pixbuf.h"

namespace sorvik::pictures {

namespace {

// Reads a whole PNG into memory, decodes it and returns it fitted, with a few of its text chunks.
// load_png_fitted takes the bytes from read_capped, feeds them to a loader that accepts PNG only,
// and lets fitted_rgba make the final copy. The decoded pixbuf belongs to the loader, so text and
// pixels must both be copied out before the loader is released.
constexpr std::size_t kMaxPngBytes = 64u << 20;
constexpr std::string_view kTextKeys[] = {"Thumb::MTime", "Thumb::URI", "Thumb::Size"};

Result<std::string> read_capped(const std::filesystem::path& file) {
  // fs-gate: own a thumbnail of our scratch folder or the desktop's cache (its only callers)
  const int fd = files::open_regular_file(file);
  if (fd < 0) return fail(AppError::msg(os_error_text(-fd)));
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // Stopping at the first chunk past the cap keeps the excess to one buffer; a file of exactly
    // the cap still passes.
    if (data.size() > kMaxPngBytes) break;
  }
  ::close(fd);
  if (data.size() > kMaxPngBytes) return fail(AppError::msg("picture file too large"));
  return data;
}

}  // namespace

Result<LoadedPng> load_png_fitted(const std::filesystem::path& file, int max_side) {
  auto data = read_capped(file);
  if (!data) return fail(data.error());
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  if (loader == nullptr) {
    std::string text = error ? error->message : "no PNG loader";
    if (error) g_error_free(error);
    return fail(AppError::msg(std::move(text)));
  }
  const bool wrote =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(data->data()), data->size(), &error);
  // A loader is always closed; after a failed write its error is the one kept.
  const bool closed = gdk_pixbuf_loader_close(loader, wrote ? &error : nullptr);
  // Borrowed from the loader: it gets no unref of its own and is gone once the loader is.
  GdkPixbuf* pixbuf = wrote && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf == nullptr) {
    std::string text = error ? error->message : "cannot read the PNG";
    if (error) g_error_free(error);
    g_object_unref(loader);
    return fail(AppError::msg(std::move(text)));
  }
  LoadedPng out;
  for (std::string_view key : kTextKeys) {
    // gdk-pixbuf offers PNG text chunks as options prefixed with "tEXt::"; the map keeps the bare
    // key, and a missing chunk simply has no entry.
    const std::string option = "tEXt::" + std::string(key);
    if (const gchar* v = gdk_pixbuf_get_option(pixbuf, option.c_str())) out.text.emplace(key, v);
  }
  auto image = fitted_rgba(pixbuf, max_side);
  g_object_unref(loader);
  if (!image) return fail(image.error());
  out.image = std::move(*image);
  return out;
}

}  // namespace sorvik::pictures
