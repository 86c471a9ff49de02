// The thumbnail job and its cache.
#include "fileops/thumbnail.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "fileops/open_guard.h"
#include "fileops/png.h"
#include "platform/bounded_io/bounded_io.h"
#include "text/text.h"

namespace sorvik::fileops {

namespace {

// 50 MiB for a PDF, and 200 MiB for other files unless their extension is in the video list.
constexpr std::uint64_t kPdfLimit = 52'428'800;
constexpr std::uint64_t kOtherLimit = 209'715'200;
// Entries must be lower case, because extension_in() lowers only the extension taken from the
// path.
const std::vector<std::string_view> kVideoExtensions = {"mp4", "mov", "m4v", "avi", "mkv",
                                                        "wmv", "webm", "mpg", "mpeg"};

// (path as received, change time in nanoseconds, effective size).
using CacheKey = std::tuple<std::string, std::int64_t, std::uint32_t>;

// Guards THUMBNAIL_CACHE: emptied whole when a store finds 32 entries.
std::mutex thumbnail_cache_mu;
std::map<CacheKey, std::string> THUMBNAIL_CACHE;
std::atomic<std::size_t> THUMBNAILS_MADE{0};

AppError unsupported() { return AppError::msg("thumbnail: unsupported"); }

}  // namespace

std::uint32_t effective_thumbnail_size(std::uint32_t max) { return std::clamp(max, kMinThumbnail, kMaxThumbnail); }

// "/a/Scan.PDF" is compared as "pdf" and "b.tar.gz" as "gz". "/a/.pdf" has its last dot at the
// start of the name, so it counts as having no extension, and a path ending in a slash has no name
// to test.
bool extension_in(std::string_view path, const std::vector<std::string_view>& list) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return false;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = text::ascii_lower(c);
  return std::find(list.begin(), list.end(), ext) != list.end();
}

Result<std::string> make_thumbnail(const AppState& state, std::string_view path, std::uint32_t size) {
  auto real = admit_real_path(state, path);
  if (!real) return fail(real.error());
  const auto meta = bounded_io::stat_path(*real);
  if (meta.err == bounded_io::NO_ANSWER) return fail(bounded_io::no_answer_error(path));
  if (meta.err != 0) return fail(AppError::io_errno(meta.err));
  const struct stat& st = meta.st;
  if (!S_ISREG(st.st_mode)) return fail(unsupported());
  // The extension comes from the path as received while the size is that of the resolved file, so
  // a link named x.pdf gets the PDF limit whatever its target is called.
  const std::uint64_t limit = extension_in(path, {"pdf"}) ? kPdfLimit : kOtherLimit;
  if (static_cast<std::uint64_t>(st.st_size) > limit && !extension_in(path, kVideoExtensions)) return fail(unsupported());

  // An edited file gets a new change time and so misses its old entry. 5 s and 7 ns become
  // 5000000007.
  const CacheKey key{std::string(path), st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec, size};
  {
    std::lock_guard lock(thumbnail_cache_mu);
    // The lock ends with this block, so a slow thumbnail does not hold up other callers. Two
    // callers may therefore make the same picture, and the later store replaces the earlier one.
    if (auto it = THUMBNAIL_CACHE.find(key); it != THUMBNAIL_CACHE.end()) return it->second;
  }
  // Made where a share that stops answering meanwhile holds no thread of ours.
  auto picture = bounded_io::thumbnail(*real, static_cast<int>(size));
  if (!picture && bounded_io::is_no_answer(picture.error())) return fail(bounded_io::no_answer_error(path));
  if (!picture) return fail(AppError::msg(fmt::format("thumbnail: {}", picture.error().text())));
  auto png = encode_rgba_png(picture->width, picture->height, picture->pixels);
  if (!png) return fail(AppError::msg(fmt::format("thumbnail: {}", png.error().text())));
  // Counted only once the PNG exists, so failed attempts leave the number alone.
  ++THUMBNAILS_MADE;
  std::string url = png_data_url(*png);
  std::lock_guard lock(thumbnail_cache_mu);
  // Checked before the insert, so the map never grows past the limit: a store that finds 32
  // entries leaves one.
  if (THUMBNAIL_CACHE.size() >= kThumbnailCacheLimit) THUMBNAIL_CACHE.clear();
  THUMBNAIL_CACHE[key] = url;
  return url;
}

std::size_t thumbnails_made() { return THUMBNAILS_MADE.load(); }

}  // namespace sorvik::fileops
