// The thumbnail cache lookup, the thumbnailer entries and running one.
#include "platform/pictures/thumbnails.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "files/file_io.h"
#include "platform/desktop_dirs/desktop_dirs.h"
#include "platform/spawn/spawn.h"

namespace sorvik::pictures {

namespace fs = std::filesystem;

namespace {

// Finds a picture for a file, first in the desktop's thumbnail cache and otherwise by running an
// installed thumbnailer. file_thumbnail takes the file's mtime, which from_cache uses to tell a
// fresh cached picture from a stale one. On a miss the guessed MIME type selects a thumbnailer
// entry, whose Exec line is split into arguments and run with its output in a ScratchDir. That
// output is loaded before the folder is removed, and it is not stored in the cache.
struct CacheFolder {
  int side;
  const char* name;
};
// Kept in ascending order: from_cache takes the first usable match, so the smallest sufficient
// folder is tried first, and the last one must be the largest.
constexpr std::array<CacheFolder, 4> kCacheFolders = {
    {{128, "normal"}, {256, "large"}, {512, "x-large"}, {1024, "xx-large"}}};

constexpr std::size_t kSniffBytes = 4096;
constexpr std::size_t kMaxEntryBytes = 64 * 1024;

std::string md5_hex(const std::string& text) {
  gchar* sum = g_compute_checksum_for_string(G_CHECKSUM_MD5, text.c_str(), static_cast<gssize>(text.size()));
  std::string out = sum ? sum : "";
  g_free(sum);
  return out;
}

// A fresh picture of the file in the cache: its stored mtime (and URI, when stored) match.
std::optional<RgbaImage> from_cache(const fs::path& file, int size, std::int64_t mtime) {
  auto root = desktop_dirs::cache_home();
  if (!root) return std::nullopt;
  const std::string uri = thumbnail_uri(file);
  for (const auto& folder : kCacheFolders) {
    // For size 200 "normal" is skipped and the search starts at "large". For 2000 no folder is big
    // enough, so only the last is tried, and its picture comes back smaller than asked.
    if (folder.side < size && folder.side != kCacheFolders.back().side) continue;
    const fs::path candidate = cache_file(*root / "thumbnails", folder.name, uri);
    if (::access(candidate.c_str(), R_OK) != 0) continue;  // fs-gate: system the desktop's thumbnail cache
    auto loaded = load_png_fitted(candidate, size);
    // A damaged file does not end the search; a larger folder may still hold a good picture.
    if (!loaded) continue;
    auto stamp = loaded->text.find("Thumb::MTime");
    // The stamp is compared as decimal text in whole seconds. A picture without one cannot be
    // shown to be fresh and is passed over.
    if (stamp == loaded->text.end() || stamp->second != std::to_string(mtime)) continue;
    auto stored_uri = loaded->text.find("Thumb::URI");
    if (stored_uri != loaded->text.end() && stored_uri->second != uri) continue;
    return std::move(loaded->image);
  }
  return std::nullopt;
}

std::string guess_mime(const fs::path& file) {
  std::string head(kSniffBytes, '\0');
  std::size_t got = 0;
  // fs-gate: local made only by the gate's Op::Thumbnail (in the helper where it may stall)
  const int fd = files::open_regular_file(file);
  // When the file cannot be opened or read, got stays 0 and the type is guessed from the name
  // alone.
  if (fd >= 0) {
    const ssize_t n = ::read(fd, head.data(), head.size());
    if (n > 0) got = static_cast<std::size_t>(n);
    ::close(fd);
  }
  gchar* type = g_content_type_guess(file.filename().c_str(), reinterpret_cast<const guchar*>(head.data()), got,
                                     nullptr);
  gchar* mime = type ? g_content_type_get_mime_type(type) : nullptr;
  std::string out = mime ? mime : (type ? type : "application/octet-stream");
  g_free(mime);
  g_free(type);
  return out;
}

std::vector<fs::path> thumbnailer_dirs() {
  std::vector<fs::path> out;
  if (auto home = desktop_dirs::data_home()) out.push_back(*home / "thumbnailers");
  for (const auto& d : desktop_dirs::data_dirs()) out.push_back(d / "thumbnailers");
  return out;
}

std::optional<Thumbnailer> thumbnailer_for(const std::string& mime) {
  // The user's own folder comes first, so an entry there wins over a system one for the same type.
  for (const auto& dir : thumbnailer_dirs()) {
    std::error_code ec;
    std::vector<fs::path> entries;
    // With the error code, a folder that is missing or cannot be opened gives an empty loop
    // instead of an exception.
    for (const auto& e : fs::directory_iterator(dir, ec)) {  // fs-gate: system the desktop's thumbnailer entries
      if (e.path().extension() == ".thumbnailer") entries.push_back(e.path());
    }
    // Directory order is unspecified; sorting makes the choice the same on each run when several
    // entries serve one type.
    std::sort(entries.begin(), entries.end());
    for (const auto& p : entries) {
      std::ifstream in(p);  // fs-gate: system the desktop's thumbnailer entries
      std::string text(kMaxEntryBytes, '\0');
      in.read(text.data(), static_cast<std::streamsize>(text.size()));
      // Cut to what was really read. An entry that could not be opened becomes empty text, which
      // parse_thumbnailer rejects for having no Exec.
      text.resize(static_cast<std::size_t>(in.gcount()));
      auto t = parse_thumbnailer(text);
      // Types must match exactly, with no wildcards. An entry whose TryExec program is missing has
      // already been rejected, so a later one can take its place.
      if (t && std::find(t->mime_types.begin(), t->mime_types.end(), mime) != t->mime_types.end()) return t;
    }
  }
  return std::nullopt;
}

// A name holding "/" is tested as a path; a bare name is searched for in PATH.
bool program_available(const std::string& program) {
  // fs-gate: system a thumbnailer program the entry names
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  gchar* found = g_find_program_in_path(program.c_str());
  const bool ok = found != nullptr;
  g_free(found);
  return ok;
}

// A private folder for one thumbnailer run, removed with its content.
class ScratchDir {
 public:
  ScratchDir() {
    std::error_code ec;
    std::string templ = (fs::temp_directory_path(ec) / "sorvik-thumb-XXXXXX").string();
    // mkdtemp fills in the X characters of templ in place. On failure path_ stays empty, which the
    // caller must check before using the folder.
    if (::mkdtemp(templ.data()) != nullptr) path_ = templ;  // fs-gate: own our scratch folder in the temporary folder
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);  // fs-gate: own our scratch folder in the temporary folder
  }
  // A copy would delete the folder a second time, or while the other object still uses it.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

// GLib converts absolute paths only, so a relative one gives "".
std::string thumbnail_uri(const fs::path& file) {
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

// The desktop's shared cache names a picture by the MD5 of the file's URI, so the URI must be
// spelled as other programs spell it or their pictures are not found.
fs::path cache_file(const fs::path& cache_root, const std::string& folder, const std::string& uri) {
  return cache_root / folder / (md5_hex(uri) + ".png");
}

std::optional<Thumbnailer> parse_thumbnailer(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  bool in_group = false;
  Thumbnailer t;
  std::string try_exec;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with('[')) {
      // Any other group header ends the entry, so an Exec key in a later group is ignored.
      in_group = line == "[Thumbnailer Entry]";
      continue;
    }
    if (!in_group) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "Exec") t.exec = value;
    else if (key == "TryExec") try_exec = value;
    else if (key == "MimeType") {
      std::size_t start = 0;
      // "image/png;image/jpeg;" gives two types: after the last ";" start equals the size and the
      // loop ends. Empty items are dropped.
      while (start < value.size()) {
        const auto semi = value.find(';', start);
        const std::string item = value.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
        if (!item.empty()) t.mime_types.push_back(item);
        if (semi == std::string::npos) break;
        start = semi + 1;
      }
    }
  }
  if (t.exec.empty()) return std::nullopt;
  if (!try_exec.empty() && !program_available(try_exec)) return std::nullopt;
  return t;
}

// Splits and expands in one pass, with no shell. Values are put into the current word after blanks
// have been judged, so a blank or quote in a file name cannot split it: with size 256 and input
// "/a/my pic.png", the line "thumb -s %s %i" gives "thumb", "-s", "256" and "/a/my pic.png".
std::optional<std::vector<std::string>> thumbnailer_argv(const std::string& exec, const std::string& input,
                                                         const std::string& uri, const std::string& output,
                                                         int size) {
  std::vector<std::string> argv;
  std::string cur;
  // Tells an empty argument from none: a quoted "" sets it and yields an empty word, while a run
  // of blanks yields nothing.
  bool have = false;
  bool quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    // A backslash escapes the next character only inside quotes; elsewhere it is an ordinary
    // character.
    if (quoted && c == '\\' && i + 1 < exec.size()) {
      cur.push_back(exec[++i]);
    } else if (c == '"') {
      quoted = !quoted;
      have = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (have) argv.push_back(std::exchange(cur, {}));
      have = false;
    } else if (c == '%' && i + 1 < exec.size()) {
      const char code = exec[++i];
      have = true;
      switch (code) {
        case 'i': cur += input; break;
        case 'u': cur += uri; break;
        case 'o': cur += output; break;
        case 's': cur += std::to_string(size); break;
        case '%': cur.push_back('%'); break;
        default: break;  // unknown codes are dropped
      }
    } else {
      cur.push_back(c);
      have = true;
    }
  }
  // An unclosed quote leaves the end of the last word unknown, so the whole line is refused.
  if (quoted) return std::nullopt;
  if (have) argv.push_back(std::move(cur));
  if (argv.empty()) return std::nullopt;
  return argv;
}

Result<RgbaImage> file_thumbnail(const fs::path& file, int size, std::chrono::milliseconds limit) {
  struct stat st {};
  // fs-gate: local made only by the gate's Op::Thumbnail (in the helper where it may stall)
  if (::stat(file.c_str(), &st) != 0) return fail(AppError::msg(os_error_text(errno)));
  if (auto cached = from_cache(file, size, static_cast<std::int64_t>(st.st_mtime))) return std::move(*cached);

  const std::string mime = guess_mime(file);
  auto thumbnailer = thumbnailer_for(mime);
  if (!thumbnailer) return fail(AppError::msg(fmt::format("no thumbnailer for {}", mime)));
  // Lives until the function returns, so each later return, failed or not, removes the folder, and
  // the output is still there when it is loaded.
  ScratchDir scratch;
  if (scratch.path().empty()) return fail(AppError::msg("no temporary folder for the thumbnailer"));
  const fs::path out = scratch.path() / "thumbnail.png";
  auto argv = thumbnailer_argv(thumbnailer->exec, file.string(), thumbnail_uri(file), out.string(), size);
  if (!argv) return fail(AppError::msg("the thumbnailer entry cannot be read"));
  const std::string program = argv->front();
  // The program is passed apart from its arguments, so it must not remain as the first of them.
  argv->erase(argv->begin());
  spawn::Options options;
  options.timeout = limit;
  auto run = spawn::run_program(program, *argv, options);
  if (!run) return fail(run.error());
  if (run->timed_out) return fail(AppError::msg("the thumbnailer took too long"));
  if (run->exit_code != 0) return fail(AppError::msg(fmt::format("the thumbnailer failed for {}", mime)));
  // A program may ignore the size it was given; loading scales a larger picture down. If it exited
  // with 0 but wrote nothing, this is where the failure shows.
  auto loaded = load_png_fitted(out, size);
  if (!loaded) return fail(loaded.error());
  return std::move(loaded->image);
}

}  // namespace sorvik::pictures
