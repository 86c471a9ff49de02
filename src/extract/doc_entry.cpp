// Document preparation: names, extensions, metadata and the per-entry step of an indexing job.
#include "extract/doc_entry.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "extract/decode.h"
#include "extract/parser.h"
#include "text/text.h"

namespace sorvik::extract {

namespace {

constexpr std::array<std::string_view, 9> kExtractable = {"md",   "txt",  "csv",  "pdf",     "docx",
                                                          "hwpx", "pptx", "xlsx", "markdown"};

// Pure ASCII is valid UTF-8, so the common case skips a full decode.
bool is_valid_utf8(std::string_view s) { return text::is_ascii(s) || !decode_utf8(s).malformed; }

// Cuts at the last dot: "a.tar.gz" gives "a.tar", while ".profile" and names without a dot stay
// whole. ".." needs its own test, as its last dot is at position 1 and would leave ".".
std::string stem_of(const std::string& name) {
  if (name == "..") return name;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

}  // namespace

// "Report.PDF" gives "pdf". An extension that is not valid UTF-8 counts as none, and letters
// outside ASCII keep their case.
std::optional<std::string> file_ext_lower(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::nullopt;
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

bool is_extractable_ext(const std::filesystem::path& path) {
  const auto ext = file_ext_lower(path);
  if (!ext) return false;
  for (const auto e : kExtractable) {
    if (*ext == e) return true;
  }
  return false;
}

// Normalised for the database only; the result may differ in bytes from the name on disk, so files
// are opened through fs_path.
std::string db_path_of(const std::filesystem::path& path) { return text::nfc(path.native()); }

Result<FileMeta> file_meta_at(int dir_fd, const char* name, bool follow, std::string_view path_for_errors) {
  struct statx stx{};
  const unsigned mask = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_BTIME;
  // Without AT_NO_AUTOMOUNT, looking at an automount point could trigger the mount.
  const int flags = AT_NO_AUTOMOUNT | (follow ? 0 : AT_SYMLINK_NOFOLLOW);
  if (::statx(dir_fd, name, flags, mask, &stx) != 0) {
    // Saved at once, since building the message could overwrite errno.
    const int err = errno;
    return fail(AppError::io(fmt::format("{}: {}", path_for_errors, std::generic_category().message(err))));
  }
  FileMeta m;
  m.is_symlink = S_ISLNK(stx.stx_mode);
  m.is_dir = S_ISDIR(stx.stx_mode);
  m.size = stx.stx_size;
  m.mtime = stx.stx_mtime.tv_sec;
  // Not every filesystem records a birth time; 0 marks it as unknown and filetime_to_unix then
  // uses the mtime.
  m.btime = (stx.stx_mask & STATX_BTIME) ? stx.stx_btime.tv_sec : 0;
  return m;
}

Result<FileMeta> file_meta(const std::filesystem::path& path) {
  return file_meta_at(AT_FDCWD, path.c_str(), false, path.native());
}

// Times before 1970 become 0, and directories get size 0. The ctime field here holds the birth
// time, not the inode change time.
WalkEntry filetime_to_unix(std::filesystem::path path, const FileMeta& meta) {
  WalkEntry e;
  e.mtime = meta.mtime > 0 ? meta.mtime : 0;
  e.ctime = meta.btime > 0 ? meta.btime : 0;
  if (e.ctime == 0) e.ctime = e.mtime;
  e.is_dir = meta.is_dir && !meta.is_symlink;
  e.size = e.is_dir ? 0 : meta.size;
  // Must come before the move below, which empties path.
  e.db_path = db_path_of(path);
  e.fs_path = std::move(path);
  return e;
}

// Returns none for a name that is empty, not valid UTF-8, or hidden when dot names are not
// allowed. Failing to get text never drops an entry: it is returned without content.
std::optional<db::DocEntry> prepare_doc_entry(const WalkEntry& entry, bool extract, bool allow_dot_names) {
  const std::string name = entry.fs_path.filename().native();
  if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
  if (name.starts_with('.') && !allow_dot_names) return std::nullopt;

  db::DocEntry d;
  d.path = entry.db_path;
  d.mtime = entry.mtime;
  d.ctime = entry.ctime;
  d.is_dir = entry.is_dir;
  if (entry.is_dir) {
    d.title = text::nfc(name);
    return d;
  }
  d.title = text::nfc(stem_of(name));
  d.ext = file_ext_lower(entry.fs_path).value_or("");
  d.size = static_cast<std::int64_t>(entry.size);
  // Text already supplied with the entry wins, even when extract is false, and the parser is not
  // run.
  if (entry.text) {
    d.content = *entry.text;
    d.has_content = !entry.text->empty();
  } else if (extract && entry.size <= MAX_EXTRACT_BYTES && is_extractable_ext(entry.fs_path)) {
    ParseOutcome outcome = run_parser(entry.fs_path);
    switch (outcome.kind) {
      case ParseOutcome::Kind::Text:
        d.content = text::nfc(outcome.text);
        d.has_content = true;
        break;
      case ParseOutcome::Kind::BackPressure:
        // The recorded mtime is one second off, so it does not match the file's real time and the
        // entry does not pass for up to date.
        d.mtime = entry.mtime - 1;
        break;
      case ParseOutcome::Kind::NoText:
        break;
    }
  }
  return d;
}

// The tests mirror those in prepare_doc_entry: whatever would not reach the parser there weighs 0
// here. Change the two together.
std::uint64_t extraction_weight(const WalkEntry& entry, bool extract) {
  if (!extract || entry.is_dir || entry.text || entry.size > MAX_EXTRACT_BYTES) return 0;
  if (!is_extractable_ext(entry.fs_path)) return 0;
  const auto ext = file_ext_lower(entry.fs_path);
  // These formats are ZIP packages whose contents unpack to more than the file size, so their size
  // is scaled up.
  if (*ext == "docx" || *ext == "xlsx" || *ext == "pptx" || *ext == "hwpx") return entry.size * ARCHIVE_WEIGHT_FACTOR;
  return entry.size;
}

}  // namespace sorvik::extract
