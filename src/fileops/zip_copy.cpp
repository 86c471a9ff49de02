// The zip mode of a copy: one new archive in the destination folder, entries named by the
// copy structures, a cancelled archive deleted. Sources and the archive are read and written
// through bounded_io, so a share that stops answering fails its files without holding the thread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/language.h"
#include "fileops/copier.h"
#include "fileops/zip_writer.h"
#include "paths/paths.h"
#include "platform/bounded_io/bounded_io.h"
#include "platform/bounded_io/open_file.h"
#include "text/text.h"
#include "text/utf8.h"

namespace sorvik::fileops {

namespace {

constexpr std::size_t kBufferBytes = 1 << 20;
constexpr int kMaxCandidates = 9999;

AppError zip_cancelled() {
  return AppError::msg3("복사 취소됨 — 만들던 zip 은 지웠습니다.", "Copy cancelled — the partial zip was deleted.",
                        "コピーをキャンセルしました。途中までの zip は削除しました。");
}

// Only the test ignores case: "Docs.ZIP" is kept as it is, "Docs" becomes "Docs.zip".
std::string archive_name(const std::string& name) {
  std::string lower = name;
  for (char& c : lower) c = text::ascii_lower(c);
  return lower.ends_with(".zip") ? name : name + ".zip";
}

// Cancelled is kept apart from Failed because copy_to_zip() gives up the whole archive for it,
// while a failure costs one entry.
enum class EntryOutcome { Copied, Failed, Cancelled };

// One source into one entry; a failed entry is cut off the archive again.
EntryOutcome add_entry(ZipWriter& zip, const std::string& shown, const std::string& source, const std::string& name,
                       DosTime when, std::string& cause) {
  bounded_io::OpenFile in;
  in.set_cancel(copy_cancelled);
  // The source is opened before the entry is started, so one that cannot be opened leaves nothing
  // in the archive to take back.
  if (const int err = in.open_read(source); err != 0) {
    if (err == ECANCELED) return EntryOutcome::Cancelled;
    cause = bounded_io::failure_text(err, source);
    fmt::print(stderr, "zip error {}: {}\n", shown, cause);
    return EntryOutcome::Failed;
  }
  if (auto started = zip.start_entry(name, when); !started) {
    cause = started.error().text();
    fmt::print(stderr, "zip error {}: zip start: {}\n", shown, started.error().detail());
    return EntryOutcome::Failed;
  }
  auto buffer = std::make_unique<char[]>(kBufferBytes);
  for (;;) {
    // Leaving with the entry half written is fine here, as the caller throws the archive away on a
    // cancel.
    if (copy_cancelled()) return EntryOutcome::Cancelled;
    const ssize_t n = in.read(buffer.get(), kBufferBytes);
    if (n == -ECANCELED) return EntryOutcome::Cancelled;
    // One step per read: a negative count is an error number, zero ends the entry, anything else
    // is compressed. All three share the failure path below.
    Status step = n < 0    ? Status(fail(AppError::msg(bounded_io::failure_text(static_cast<int>(-n), source))))
                  : n == 0 ? zip.finish_entry()
                           : zip.write(std::span<const char>(buffer.get(), static_cast<std::size_t>(n)));
    if (!step) {
      // If the cut itself fails, its error becomes the reported cause in place of the first one.
      const Status removed = zip.remove_entry();
      cause = removed ? step.error().text() : removed.error().text();
      fmt::print(stderr, "zip error {}: {}\n", shown, cause);
      return EntryOutcome::Failed;
    }
    if (n == 0) break;
  }
  return EntryOutcome::Copied;
}

}  // namespace

// The insert both tests a name and reserves it. A second "a/x.txt" becomes "a/x_1.txt", a third
// "a/x_2.txt".
std::string unique_entry_name(const std::string& name, std::unordered_set<std::string>& used) {
  if (used.insert(name).second) return name;
  const auto dot = name.rfind('.');
  // A dot with a slash after it belongs to a folder: "v1.2/readme" has no extension and turns into
  // "v1.2/readme_1".
  const bool has_ext = dot != std::string::npos && name.find('/', dot) == std::string::npos;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string suffix = has_ext ? name.substr(dot) : "";
  for (int n = 1; n <= kMaxCandidates; ++n) {
    std::string candidate = fmt::format("{}_{}{}", stem, n, suffix);
    if (used.insert(candidate).second) return candidate;
  }
  // Reached when the name and its variants _1 to _9999 are all taken; the clock value goes after
  // the whole name, extension included.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  return fmt::format("{}_{}", name, nanos < 0 ? 0 : nanos);
}

// `sources[i]` is the file read for `shown[i]`, so both lists must run in step. A file that fails
// is noted in the counts and the copy goes on; a cancel or an archive that cannot be completed
// ends it.
Result<CopySummary> copy_to_zip(const AppContext& ctx, const std::vector<std::string>& shown,
                                const std::vector<std::string>& sources, const CopyOptions& options,
                                PendingCopyRecord& pending) {
  const std::string dest = paths::fs_form(options.destination);
  // This name is free only at this moment and may be taken while the archive is built, hence the
  // retries at the end.
  std::string archive = unique_destination(paths::join(dest, archive_name(options.subfolder_or_zipname)));
  // The archive is built under a hidden temporary name and gets its own name only when whole.
  bounded_io::OpenFile file;
  file.set_cancel(copy_cancelled);
  auto temp = bounded_io::create_temp_beside(file, dest, 0666, [&](const std::string& name) { pending.note(name); });
  if (!temp) return fail(temp.error());
  auto zip = std::make_unique<ZipWriter>(file);
  // Every entry carries the time of the copy, not the change time of its source.
  const DosTime when = dos_time_utc(now_unix());
  CopyProgressSender progress(ctx, display_bytes(archive));
  CopyCounts counts;
  counts.total = shown.size();
  std::unordered_set<std::string> used;
  // The order matters: the writer works on `file`, so it goes first, then the file is closed, and
  // only then is the temporary name discarded.
  auto drop = [&](AppError e) -> Result<CopySummary> {
    zip.reset();
    (void)file.close();
    pending.discard(*temp);
    return fail(std::move(e));
  };
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (copy_cancelled()) return drop(zip_cancelled());
    // Entry names keep the file's own bytes (see ZipWriter::start_entry).
    const auto item = copy_item(shown[i], sources[i], options.structure, counts);
    if (!item) continue;
    const std::string name = unique_entry_name(item->rel, used);
    const std::string current = display_bytes(paths::file_name_of(item->shown_bytes));
    std::string cause;
    switch (add_entry(*zip, shown[i], sources[i], name, when, cause)) {
      case EntryOutcome::Cancelled: return drop(zip_cancelled());
      // The name stays in `used` after a failure, so a later file of the same name still gets a
      // suffix.
      case EntryOutcome::Failed: counts.add_error(current, cause); break;
      case EntryOutcome::Copied: ++counts.copied; break;
    }
    progress.after_file(counts, current, i + 1 == shown.size());
  }
  if (auto finished = zip->finish(); !finished) {
    return drop(AppError::msg(fmt::format("zip finish: {}", finished.error().detail())));
  }
  zip.reset();
  // A close can be the first call to report a failed write, so its error also drops the archive.
  if (const int err = file.close(); err != 0) return drop(AppError::msg(bounded_io::failure_text(err, dest)));
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Without replacing, a name taken meanwhile gives EEXIST instead of overwriting that file, and
    // the next free name is tried. Any other error, or the eighth collision, discards the
    // temporary file.
    const int err = bounded_io::rename_path(*temp, archive, /*replace=*/false);
    if (err == 0) break;
    if (err != EEXIST || attempt == 7) {
      pending.discard(*temp);
      return fail(AppError::msg(bounded_io::failure_text(err, dest)));
    }
    archive = unique_destination(archive);
  }
  CopyProgressSender placed(ctx, display_bytes(archive));  // the name may have moved on
  placed.final(counts);
  return CopySummary{placed.destination(), counts};
}

}  // namespace sorvik::fileops
