// Freshness, rebasing and loading of the NAS folder cache file, and its event.
#include "indexer/folder_cache.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "paths/paths.h"
#include "platform/bounded_io/bounded_io.h"
#include "text/text.h"

namespace sorvik::indexer {

namespace {

// Turns the listing a NAS leaves in a network folder into entries for the indexing job.
// load_folder_cache tries the gzip name, then the plain one; a candidate must pass the age check,
// the bounded read and the version check before its paths are rebased, and a failure at one of
// these moves on to the next name. Exceeding a bound has a wording here, while other reject
// reasons give an empty string and so no diagnostic line.
std::string_view reject_text(CacheReject why) {
  switch (why) {
    case CacheReject::TooLarge: return "larger than the bound";
    case CacheReject::TooManyEntries: return "too many entries";
    case CacheReject::TextTooLong: return "a text longer than the bound";
    case CacheReject::PathTooLong: return "a path longer than the bound";
    default: return "";
  }
}

// A root of "/" becomes empty, which rebase_cache_entries treats as having no prefix to replace.
std::string_view trim_trailing(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// A ".." piece between separators ("\\" counts too, whatever system wrote the listing).
bool has_dot_dot_piece(std::string_view p) {
  std::size_t start = 0;
  // The loop runs one step past the last character so that the final piece is compared too: in
  // "a/.." the piece from index 2 is tested at i = 4. Whole pieces are compared, so "a..b" passes.
  for (std::size_t i = 0; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/' && p[i] != '\\') continue;
    if (p.substr(start, i - start) == "..") return true;
    start = i + 1;
  }
  return false;
}

// Unix seconds of a listed time: whole seconds of a finite time after 1970 and before the
// year 2096; otherwise 0.
std::int64_t listed_seconds(double t) {
  // The range is checked before the cast because converting a double that does not fit the integer
  // is undefined. A time of 1700000000.9 gives 1700000000.
  if (!std::isfinite(t) || t <= 0 || t >= 4'000'000'000.0) return 0;
  return static_cast<std::int64_t>(t);
}

// One diagnostic line on standard error; a failed write is ignored.
void diagnostic(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
}

}  // namespace

bool cache_is_fresh(const std::string& file, std::chrono::system_clock::time_point now) {
  // The file lies on a share: its details are asked where a share that stops answering holds
  // no thread of ours.
  const bounded_io::Reply details = bounded_io::stat_path(file);
  if (details.err != 0) return false;
  const struct stat& st = details.st;
  using namespace std::chrono;
  const auto written = system_clock::time_point(duration_cast<system_clock::duration>(
      seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
  // A future time would give a negative age, which would pass the comparison below.
  if (written > now) return false;
  const auto age = now - written;
  // An age of exactly 86,400 seconds is still fresh; 86,401 is stale.
  if (age < CACHE_MAX_AGE) return true;
  diagnostic(fmt::format("cache too old ({}h): {}", duration_cast<hours>(age).count(), file));
  return false;
}

std::vector<WalkEntry> rebase_cache_entries(std::vector<CacheEntry> entries, std::string_view root,
                                            const std::string& folder) {
  const std::string local(trim_trailing(folder));
  const std::string_view r = trim_trailing(root);
  std::vector<WalkEntry> out;
  out.reserve(entries.size());
  for (auto& e : entries) {
    // A size of 2^63 or more would not fit a signed 64-bit integer.
    if (e.s >= (1ull << 63) || e.p.empty() || e.p.find('\0') != std::string::npos || has_dot_dot_piece(e.p)) continue;
    std::string fs_path;
    // The prefix must end at a separator: root "/vol/docs" matches "/vol/docs/a.txt" but not
    // "/vol/docs2/a.txt". The size test comes first so that the index stays inside the path.
    if (!r.empty() && e.p.starts_with(r) && (e.p.size() == r.size() || e.p[r.size()] == '/')) {
      std::string_view rest = std::string_view(e.p).substr(r.size());
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      if (rest.empty()) continue;  // the folder itself is no file of it
      // With folder "/mnt/nas/", the entry "/vol/docs/a.txt" becomes "/mnt/nas/a.txt".
      fs_path = local + "/" + std::string(rest);
    } else {
      // A path not under the root is kept as listed and survives the next check only if it already
      // lies in the local folder.
      fs_path = std::move(e.p);
    }
    // The length is measured after rebasing, since the local prefix can be longer than the NAS's
    // root.
    if (fs_path.size() > MAX_CACHE_PATH_BYTES || !paths::path_is_within(fs_path, folder) ||
        paths::path_equals(fs_path, folder)) {
      continue;
    }
    WalkEntry w;
    // Must come before the next line, which moves fs_path away.
    w.db_path = db_path_of(fs_path);
    w.fs_path = std::move(fs_path);
    // An empty text leaves the field unset, so the entry does not count as having known text.
    if (!e.t.empty()) w.text = text::nfc(e.t);
    w.size = e.s;
    w.mtime = listed_seconds(e.m);
    const std::int64_t c = listed_seconds(e.c);
    w.ctime = c != 0 ? c : w.mtime;
    w.is_dir = false;
    out.push_back(std::move(w));
    e = CacheEntry{};  // the parsed entry's memory goes as its result is made
  }
  return out;
}

std::optional<FolderCacheListing> load_folder_cache(const std::string& folder,
                                                    std::chrono::system_clock::time_point now) {
  for (const bool gzip : {true, false}) {
    const std::string file = paths::join(folder, gzip ? CACHE_FILE_GZ : CACHE_FILE_JSON);
    if (!cache_is_fresh(file, now)) continue;
    CacheRead read = read_cache_file(file, gzip);
    if (!read.file) {
      if (const auto why = reject_text(read.reject); !why.empty()) {
        diagnostic(fmt::format("cache rejected ({}): {}", why, file));
      }
      continue;
    }
    if (read.file->version != 1) {
      diagnostic(fmt::format("cache version mismatch: {}", read.file->version));
      continue;
    }
    FolderCacheListing listing;
    listing.generated_at = read.file->generated_at;
    listing.walk_errors = read.file->walk_errors;
    listing.entries = rebase_cache_entries(std::move(read.file->files), read.file->root, folder);
    // The count is taken after rebasing, so dropped entries are not in it.
    diagnostic(fmt::format("loaded {} cache: {} files from {}", gzip ? "gz" : "json", listing.entries.size(), file));
    return listing;
  }
  return std::nullopt;
}

bool cache_file_present(const std::string& folder) {
  for (const auto name : {CACHE_FILE_GZ, CACHE_FILE_JSON}) {
    // lstat looks at the name itself, so a link with a missing target counts as present. Age and
    // content are not checked, so a later load can still find nothing usable.
    if (bounded_io::lstat_path(paths::join(folder, name)).err == 0) return true;
  }
  return false;
}

void emit_folder_cache_status(ShellServices* shell, std::int64_t folder_id, bool hit, std::uint64_t file_count,
                              std::uint64_t generated_at) {
  if (!shell) return;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["file_count"] = file_count;
  j["folder_id"] = folder_id;
  j["generated_at"] = generated_at;
  j["status"] = hit ? "hit" : "miss";
  try {
    shell->emit("folder-cache-status", j);
  } catch (...) {
  }
}

}  // namespace sorvik::indexer
