// Document preparation: names, extensions, metadata and the per-entry step of an indexing job.
#include "indexer/doc_entry.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "extract/extract.h"
#include "extract/parser.h"
#include "indexer/outside_deaths.h"
#include "paths/paths.h"
#include "text/text.h"
#include "text/utf8.h"

namespace sorvik::indexer {

namespace {

// Only the last extension goes: "a.tar.gz" gives "a.tar", while ".profile" stays whole because its
// only dot is at 0. Without the first test, ".." would be cut to ".".
std::string stem_of(const std::string& name) {
  if (name == "..") return name;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

}  // namespace

std::string db_path_of(const std::filesystem::path& path) { return paths::db_form(path.native()); }

WalkEntry filetime_to_unix(std::filesystem::path path, const files::FileMeta& meta) {
  WalkEntry e;
  // Times that are zero or negative become 0, and a missing creation time then takes the
  // modification time.
  e.mtime = meta.mtime > 0 ? meta.mtime : 0;
  e.ctime = meta.btime > 0 ? meta.btime : 0;
  if (e.ctime == 0) e.ctime = e.mtime;
  // A link to a folder is not treated as a folder, so it keeps its own size.
  e.is_dir = meta.is_dir && !meta.is_symlink;
  e.size = e.is_dir ? 0 : meta.size;
  // Must come before the move below, which empties path.
  e.db_path = db_path_of(path);
  e.fs_path = std::move(path);
  return e;
}

// An answer without a row and without flags means the entry is to be passed over. The flags tell
// the caller of a parse that failed, needs more or gave no answer.
PreparedEntry prepare_entry(const WalkEntry& entry, bool extract, bool allow_dot_names, const PrepareOptions& options) {
  // A name that is not UTF-8 is indexed too: its path keeps the bytes (escaped, see
  // paths::db_form) and its title shows each bad byte as U+FFFD.
  const std::string name = paths::display_form(paths::db_form(entry.fs_path.filename().native()));
  if (name.empty()) return {};
  if (name.starts_with('.') && !allow_dot_names) return {};

  db::DocEntry d;
  d.path = entry.db_path;
  d.mtime = entry.mtime;
  d.ctime = entry.ctime;
  d.is_dir = entry.is_dir;
  if (entry.is_dir) {
    d.title = text::nfc(name);
    return {std::move(d)};
  }
  d.title = text::nfc(stem_of(name));
  d.ext = extract::file_ext_lower(entry.fs_path).value_or("");
  d.size = static_cast<std::int64_t>(entry.size);
  // Text already at hand takes the place of the parser and skips its size and format tests.
  if (entry.text) {
    d.content = *entry.text;
    d.has_content = !entry.text->empty();
  } else if (extract && entry.size <= MAX_EXTRACT_BYTES && extract::is_extractable_ext(entry.fs_path)) {
    // Without a record of earlier deaths, the full limit applies.
    const int tries = options.outside_deaths ? options.outside_deaths->tries_left(entry) : OUTSIDE_DEATHS_LIMIT;
    if (tries == 0) {  // held until the file changes
      // No row leaves the stored one as it is; a path not yet stored still gets a row, found by
      // name only.
      if (options.stored && options.stored->contains(entry.db_path)) return {};
      return {std::move(d)};
    }
    extract::ParseLimits limits;
    limits.cancel = options.cancel;
    limits.heavy = options.heavy;
    limits.heavy_later = options.heavy_later;
    // The tries left can only lower the parser's own limit, never raise it.
    limits.outside_tries = std::min(limits.outside_tries, tries);
    // A file of no bytes needs no worker: what it yields is known from its format.
    extract::ParseOutcome outcome =
        entry.size == 0 ? extract::outcome_of_empty_file(entry.fs_path) : extract::run_parser(entry.fs_path, limits);
    // Noted before the switch, since several of its cases return at once.
    if (options.outside_deaths) options.outside_deaths->note(entry, outcome);
    using Kind = extract::ParseOutcome::Kind;
    switch (outcome.kind) {
      case Kind::Text:
        d.content = text::into_nfc(std::move(outcome.text));
        d.has_content = true;
        break;
      case Kind::NeedsMore: return {std::nullopt, false, true};
      case Kind::NoAnswer: return {std::nullopt, false, false, true};
      case Kind::BackPressure:
      case Kind::Unfinished:
        // Never replace stored text with nothing because the parser did not get to the end.
        if (options.stored && options.stored->contains(entry.db_path)) return {};
        // The row goes in without text and with a time one less than the file's, 1699 for 1700, so
        // the two do not match and the file can be told as unfinished.
        d.mtime = entry.mtime - 1;
        break;
      case Kind::Failed: return {std::move(d), true, false};
      case Kind::NoText: break;
    }
  }
  return {std::move(d)};
}

std::optional<db::DocEntry> prepare_doc_entry(const WalkEntry& entry, bool extract, bool allow_dot_names,
                                              const db::DocStamps* stored, const std::atomic<bool>* cancel) {
  // The flags are dropped here, so a parse that needs more or gave no answer looks the same as a
  // skipped entry.
  return prepare_entry(entry, extract, allow_dot_names, PrepareOptions{stored, cancel}).row;
}

std::uint64_t extraction_weight(const WalkEntry& entry, bool extract) {
  // Follows the conditions under which prepare_entry calls the parser; an entry that would not be
  // parsed weighs nothing.
  if (!extract || entry.is_dir || entry.text || entry.size > MAX_EXTRACT_BYTES) return 0;
  if (!extract::is_extractable_ext(entry.fs_path)) return 0;
  const auto ext = extract::file_ext_lower(entry.fs_path);
  // These formats are zip archives whose contents unpack to more than the file's size, so the size
  // is multiplied.
  if (*ext == "docx" || *ext == "xlsx" || *ext == "pptx" || *ext == "hwpx") return entry.size * ARCHIVE_WEIGHT_FACTOR;
  return entry.size;
}

}  // namespace sorvik::indexer
