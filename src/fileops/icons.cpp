// The icon cache and the icon job.
#include "fileops/icons.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include "fileops/png.h"
#include "platform/pictures/icons.h"
#include "text/text.h"

namespace sorvik::fileops {

namespace {

// Makes an icon for a file type on first request and answers later ones from memory. file_icon
// checks and lower-cases the extension, looks in ICON_CACHE and, on a miss, fetches the icon,
// encodes it as PNG and stores the data URL.
constexpr std::size_t kMaxExtChars = 16;

// Guards ICON_CACHE: (lower-cased extension, folder flag) -> data URL; never emptied.
std::mutex icon_cache_mu;
std::map<std::pair<std::string, bool>, std::string> ICON_CACHE;
std::atomic<std::size_t> ICONS_MADE{0};

bool valid_ext(std::string_view ext) {
  if (ext.size() > kMaxExtChars) return false;
  for (char c : ext) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<std::string> file_icon(std::string_view ext, bool is_dir) {
  if (!is_dir && !valid_ext(ext)) return fail(AppError::msg("invalid ext"));
  // Folders share one key whatever extension is passed.
  std::string lower = is_dir ? "" : std::string(ext);
  for (char& c : lower) c = text::ascii_lower(c);
  const auto key = std::pair(lower, is_dir);
  {
    std::lock_guard lock(icon_cache_mu);
    if (auto it = ICON_CACHE.find(key); it != ICON_CACHE.end()) return it->second;
  }
  auto icon = pictures::type_icon(lower, is_dir, kIconSize);
  if (!icon) return fail(icon.error());
  auto png = encode_rgba_png(icon->width, icon->height, icon->pixels);
  if (!png) return fail(AppError::msg("icon: " + png.error().text()));
  ++ICONS_MADE;
  std::string url = png_data_url(*png);
  // The lock is not held while an icon is made, so two threads may make the same one and the later
  // store wins. Failures return earlier and are not cached.
  std::lock_guard lock(icon_cache_mu);
  ICON_CACHE[key] = url;
  return url;
}

std::size_t icons_made() { return ICONS_MADE.load(); }

}  // namespace sorvik::fileops
