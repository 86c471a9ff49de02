// "thumbnail": the desktop's thumbnail of a result file (the thumbnail cache, else the
// thumbnailer installed for its type, run with a time limit) as a PNG data URL, behind the
// open guard, with size limits and a small in-memory cache keyed by path, change time and size.
// Every call on the file is bounded where its mount may stall (platform/bounded_io).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "core/errors.h"

namespace sorvik::fileops {

inline constexpr std::uint32_t kMinThumbnail = 16;
inline constexpr std::uint32_t kMaxThumbnail = 1024;
inline constexpr std::size_t kThumbnailCacheLimit = 32;

// max clamped to 16..1024.
std::uint32_t effective_thumbnail_size(std::uint32_t max);

// The job: guard, metadata, limits, cache, thumbnail, PNG, data URL.
Result<std::string> make_thumbnail(const AppState& state, std::string_view path, std::uint32_t size);

// Whether the file name's extension (ASCII case ignored) is one of a lower-case list.
bool extension_in(std::string_view path, const std::vector<std::string_view>& list);

// Pictures made (not taken from the cache) so far; for tests.
std::size_t thumbnails_made();

}  // namespace sorvik::fileops
