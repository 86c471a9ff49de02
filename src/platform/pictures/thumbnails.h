// Thumbnails of files as the Linux desktop makes them: a fresh picture from the freedesktop
// thumbnail cache ($XDG_CACHE_HOME/thumbnails), else one made by the thumbnailer installed for
// the file's type (the ".thumbnailer" entries), run as a separate program with a time limit so
// that a hostile file can neither crash nor hang us. The type's icon never counts as a
// thumbnail.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/pictures/pixels.h"

namespace sorvik::pictures {

inline constexpr std::chrono::seconds kThumbnailerLimit{10};

// The thumbnail of a regular file, at most size x size pixels.
Result<RgbaImage> file_thumbnail(const std::filesystem::path& file, int size,
                                 std::chrono::milliseconds limit = kThumbnailerLimit);

// The cache's key URI of a file (GLib's file URI form) and the cache file of a URI in one of
// the size folders ("normal", "large", "x-large", "xx-large").
std::string thumbnail_uri(const std::filesystem::path& file);
std::filesystem::path cache_file(const std::filesystem::path& cache_root, const std::string& folder,
                                 const std::string& uri);

// One ".thumbnailer" entry.
struct Thumbnailer {
  std::string exec;
  std::vector<std::string> mime_types;
};
// Reads an entry's text; none when it has no Exec or its TryExec program is missing.
std::optional<Thumbnailer> parse_thumbnailer(const std::string& text);
// The argument vector of an entry's Exec line with %i, %u, %o, %s and %% filled in; none when
// the line cannot be split.
std::optional<std::vector<std::string>> thumbnailer_argv(const std::string& exec, const std::string& input,
                                                         const std::string& uri, const std::string& output,
                                                         int size);

}  // namespace sorvik::pictures
