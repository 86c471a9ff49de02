// The copy job: the slot, the checks, the naming rules, the folder mode and the progress.
#include "fileops/copier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "core/args.h"
#include "core/clock.h"
#include "core/language.h"
#include "fileops/open_guard.h"
#include "fileops/services.h"
#include "paths/paths.h"
#include "platform/bounded_io/bounded_io.h"
#include "platform/bounded_io/open_file.h"
#include "platform/mounts/mounts.h"
#include "text/text.h"
#include "text/utf8.h"

namespace sorvik::fileops {

namespace fs = std::filesystem;

namespace {

// copy_bytes asks for a cancel once per block, so this size (1 << 20 = 1,048,576 bytes) also sets
// how much is copied between two such questions.
constexpr std::size_t kBufferBytes = 1 << 20;
constexpr auto kProgressEvery = std::chrono::milliseconds(200);
// unique_destination tries "_1" to "_9999" and then takes a number from the clock, so a crowded
// folder cannot keep it looking forever.
constexpr int kMaxCandidates = 9999;

// The copy slot, process-wide: ids are handed out by NEXT_COPY_ID, RUNNING_COPY_ID holds the
// running copy's id (0 when none), CANCEL_COPY_ID the id whose cancel was asked last.
std::atomic<std::uint64_t> NEXT_COPY_ID{1};
std::atomic<std::uint64_t> RUNNING_COPY_ID{0};
std::atomic<std::uint64_t> CANCEL_COPY_ID{0};

// Releases the slot however the job ends.
class SlotRelease {
 public:
  // With 0 here cancel_copy does nothing and copy_cancelled says no. CANCEL_COPY_ID may keep the
  // old id, because ids only count up and a later copy gets a different one.
  ~SlotRelease() { RUNNING_COPY_ID.exchange(0); }
};

// The pattern is chosen at run time, so fmt cannot check it while compiling: both texts may hold
// one "{}" at most, as a second would make fmt::format throw.
std::string named(std::string_view ko, std::string_view en, std::string_view value) {
  return fmt::format(fmt::runtime(tr(ko, en)), value);
}

AppError invalid_name(std::string_view name) {
  return AppError::msg(named("이름에 쓸 수 없는 값: {}", "Invalid name: {}", name));
}
AppError invalid_destination(std::string_view d) {
  return AppError::msg(named("대상 경로가 올바르지 않음: {}", "Invalid destination path: {}", d));
}
AppError not_a_folder(std::string_view d) {
  return AppError::msg(named("대상 폴더가 아님: {}", "Destination is not a folder: {}", d));
}

AppError link_in_the_way(std::string_view path) {
  return AppError::msg(
      fmt::format(fmt::runtime(pick_text("링크나 파일이 같은 이름을 쓰고 있어 그 안에 복사하지 않습니다: {}",
                                         "A link or file already has that name, so nothing is copied into it: {}",
                                         "同じ名前のリンクかファイルがあるため、その中にはコピーしません: {}")),
                  display_bytes(path)));
}

std::string other_folder() { return std::string(pick_text("기타", "other", "その他")); }

// The result holds views into the text behind `p`, which must outlive it. "." is dropped but ".."
// is kept, so callers have to deal with it.
std::vector<std::string_view> names_of(std::string_view p) {
  std::vector<std::string_view> out;
  for (auto c : paths::components(p)) {
    if (c != ".") out.push_back(c);
  }
  return out;
}

// One plain name: not empty, not "." or "..", without "/" or NUL.
bool plain_name(std::string_view name) {
  // A NUL is looked for because a std::string can carry one, while a system call would end the
  // name there.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Both accepted forms are reduced to one name, and anything else becomes an empty string that
// matches no mode. So "zip" and {"zip": null} are taken, while {"zip": 1} or an object with two
// keys is refused.
Result<CopyMode> decode_mode(const nlohmann::json& v) {
  const std::string name = v.is_string() ? v.get<std::string>()
                           : (v.is_object() && v.size() == 1 && v.begin().value().is_null()) ? v.begin().key()
                                                                                              : std::string();
  if (name == "folder") return CopyMode::Folder;
  if (name == "zip") return CopyMode::Zip;
  return fail(AppError::msg("field \"mode\": expected \"folder\" or \"zip\""));
}

// Reads its value the way decode_mode does. The names are compared exactly, so "byExt" is refused
// where "byext" is taken.
Result<CopyStructure> decode_structure(const nlohmann::json& v) {
  const std::string name = v.is_string() ? v.get<std::string>()
                           : (v.is_object() && v.size() == 1 && v.begin().value().is_null()) ? v.begin().key()
                                                                                              : std::string();
  if (name == "flat") return CopyStructure::Flat;
  if (name == "preserve") return CopyStructure::Preserve;
  if (name == "byext") return CopyStructure::ByExt;
  return fail(AppError::msg("field \"structure\": expected \"flat\", \"preserve\" or \"byext\""));
}

// Failed costs one file: copy_to_folder counts it and goes on. Cancelled ends the whole job and is
// not counted as an error.
enum class FileOutcome { Copied, Failed, Cancelled };

struct FileResult {
  // Copied is the default, which is why copy_bytes can return {} for success.
  FileOutcome outcome = FileOutcome::Copied;
  std::string cause;  // a failure's cause as the user reads it
};

FileResult failed(std::string cause) { return {FileOutcome::Failed, std::move(cause)}; }

// A failed call on `path`: cancelled, or a failure whose cause names the share that did not
// answer.
FileResult failed_call(int err, const std::string& path) {
  // A cancel noticed inside a bounded call comes back as ECANCELED. Turned into a failure, it
  // would be counted as an error and the job would go on with the next file.
  if (err == ECANCELED) return {FileOutcome::Cancelled, {}};
  return failed(bounded_io::failure_text(err, path));
}

// Copies the open source into the open temporary file; asks for a cancel before each read.
FileResult copy_bytes(bounded_io::OpenFile& in, bounded_io::OpenFile& out, const std::string& source,
                      const std::string& folder) {
  // On the heap, because a block of this size would use up a large part of a thread's stack.
  auto buffer = std::make_unique<char[]>(kBufferBytes);
  for (;;) {
    if (copy_cancelled()) return {FileOutcome::Cancelled, {}};
    const ssize_t n = in.read(buffer.get(), kBufferBytes);
    // A failed read returns the errno negated, so -n gives the code back. Zero is the end of the
    // source: an empty file gets there at once and counts as copied without a write.
    if (n < 0) return failed_call(static_cast<int>(-n), source);
    if (n == 0) return {};
    if (const int err = out.write(std::string_view(buffer.get(), static_cast<std::size_t>(n))); err != 0) {
      return failed_call(err, folder);
    }
  }
}

// Moves the complete temporary file to `target`, or to the next free name when something took
// `target` meanwhile. Returns the final path.
Result<std::string> place_copy(const std::string& temp, std::string target) {
  // Each round looks for a free name again, since something can take it between the lookup and the
  // rename. If "a.txt" is taken the next target is "a_1.txt"; if that goes too, its stem is now
  // "a_1" and the next is "a_1_1.txt".
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Not replacing is what protects an existing file; the lookup in unique_destination only tells
    // how things stood a moment earlier.
    const int err = bounded_io::rename_path(temp, target, /*replace=*/false);
    if (err == 0) return target;
    if (err != EEXIST) return fail(AppError::msg(bounded_io::failure_text(err, target)));
    target = unique_destination(target);
  }
  // Eight names in a row were lost. The temporary file is still there, and copy_one discards it.
  return fail(AppError::io_errno(EEXIST));
}

// Copies one file to `target`: written under a hidden temporary name beside it and moved into
// place only when complete, so the final name never holds a partial file. Source and target are
// read and written through bounded_io, so a share that stops answering fails this file (and a
// cancel ends it) without holding the thread.
FileResult copy_one(const std::string& source, const std::string& target, PendingCopyRecord& pending) {
  bounded_io::OpenFile in;
  in.set_cancel(copy_cancelled);
  if (const int err = in.open_read(source); err != 0) return failed_call(err, source);
  const std::string folder = paths::parent_of(target).value_or(".");
  bounded_io::OpenFile out;
  out.set_cancel(copy_cancelled);
  auto temp = bounded_io::create_temp_beside(out, folder, 0666, [&](const std::string& name) { pending.note(name); });
  if (!temp) return failed(temp.error().text());
  FileResult result = copy_bytes(in, out, source, folder);
  (void)in.close();
  // Closing can be the first call to report that written data did not get through, so it has to
  // come before the move into place. An earlier failure or cancel keeps its own cause.
  if (const int err = out.close(); err != 0 && result.outcome == FileOutcome::Copied) result = failed_call(err, folder);
  if (result.outcome == FileOutcome::Copied) {
    if (auto placed = place_copy(*temp, target); !placed) result = failed(placed.error().detail());
  }
  // This also covers a copy that was complete but could not be placed. After a successful
  // placement the temporary name is gone, because the rename moved it.
  if (result.outcome != FileOutcome::Copied) pending.discard(*temp);
  return result;
}

// Creates the folders of `rel_dir` below `base`, refusing to pass through a link: a copy never
// lands outside the folder the user chose.
Status make_real_folders(const std::string& base, std::string_view rel_dir) {
  // Goes down one name at a time: base "/d" with "a/b" makes "/d/a" and then "/d/a/b". `base`
  // itself is neither made nor checked here.
  std::string at = base;
  for (auto name : paths::components(rel_dir)) {
    at = paths::join(at, name);
    // Making comes first and looking second, so there is no gap in which a folder found missing
    // could appear. A folder that is already there arrives as EEXIST.
    const int err = bounded_io::make_folder(at, 0777);
    if (err == 0) continue;
    if (err != EEXIST) return fail(AppError::msg(bounded_io::failure_text(err, at)));
    // lstat does not follow a link, so a link to a folder fails the S_ISDIR test below; stat would
    // let it pass as a folder.
    const auto meta = bounded_io::lstat_path(at);
    // Asked before the type test, or a silent share would be reported as a link in the way.
    if (meta.err == bounded_io::NO_ANSWER) return fail(bounded_io::no_answer_error(at));
    if (meta.err != 0 || !S_ISDIR(meta.st.st_mode)) return fail(link_in_the_way(at));
  }
  return {};
}

// A cancelled folder copy ends as an error, not as a summary, so this text is where the user
// learns how many files were finished.
AppError folder_cancelled(std::uint64_t done) {
  return AppError::msg(fmt::format(fmt::runtime(pick_text("복사 취소됨 — 완료된 {}개만 남겼습니다.",
                                                          "Copy cancelled — kept the {} completed item(s).",
                                                          "コピーをキャンセルしました。完了した {} 件はそのまま残しました。")),
                                   done));
}

// `shown` and `sources` run in step and must be equally long: shown[i] gives the name and place,
// sources[i] is the path that is read. Failing to make the target folder ends the job, while a
// later failure costs only its own file. When the loop runs to its end, copied, errors and skipped
// add up to total.
Result<CopySummary> copy_to_folder(const AppContext& ctx, const std::vector<std::string>& shown,
                                   const std::vector<std::string>& sources, const CopyOptions& options,
                                   PendingCopyRecord& pending) {
  const std::string dest = paths::fs_form(options.destination);
  const std::string target_folder = paths::join(dest, options.subfolder_or_zipname);
  if (auto made = make_real_folders(dest, options.subfolder_or_zipname); !made) return fail(made.error());
  CopyProgressSender progress(ctx, display_bytes(target_folder));
  CopyCounts counts;
  counts.total = shown.size();
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (copy_cancelled()) return fail(folder_cancelled(counts.copied));
    const auto item = copy_item(shown[i], sources[i], options.structure, counts);
    // A skipped item sends no event of its own; its count goes out with the next event that is
    // sent.
    if (!item) continue;
    const std::string current = display_bytes(paths::file_name_of(item->shown_bytes));
    const std::string rel_dir = paths::parent_of(item->rel).value_or("");
    FileResult r;
    std::string target = paths::join(target_folder, item->rel);
    // The folders of this item may be blocked by a file or link of the same name. That is this
    // item's error, and the others still get their turn.
    if (auto made = make_real_folders(target_folder, rel_dir); !made) {
      r = failed(made.error().text());
    } else {
      // Chosen for each file just before it is copied, so it sees the files placed earlier in this
      // job: with the flat structure a second "a.txt" from another folder becomes "a_1.txt".
      target = unique_destination(target);
      r = copy_one(sources[i], target, pending);
    }
    switch (r.outcome) {
      case FileOutcome::Cancelled: return fail(folder_cancelled(counts.copied));
      case FileOutcome::Failed:
        fmt::print(stderr, "copy error {} -> {}: {}\n", shown[i], target, r.cause);
        counts.add_error(current, r.cause);
        break;
      case FileOutcome::Copied: ++counts.copied; break;
    }
    progress.after_file(counts, current);
  }
  progress.final(counts);
  return CopySummary{progress.destination(), counts};
}

}  // namespace

Result<CopyOptions> decode_copy_options(const nlohmann::json& value) {
  if (!value.is_object()) return fail(AppError::msg("expected an object"));
  CopyOptions o;
  // All four keys are checked before any is read, because operator[] on a const JSON object must
  // not be given a missing key.
  for (const char* key : {"destination", "mode", "structure", "subfolder_or_zipname"}) {
    if (!value.contains(key)) return fail(AppError::msg(fmt::format("field \"{}\": missing", key)));
  }
  if (!value["destination"].is_string()) return fail(AppError::msg("field \"destination\": expected a string"));
  if (args::holds_nul(value["destination"].get_ref<const std::string&>())) {
    return fail(args::nul_in_path_error());
  }
  // Only the type is checked here. copy_job tests the text itself with plain_name once it holds
  // the slot.
  if (!value["subfolder_or_zipname"].is_string()) {
    return fail(AppError::msg("field \"subfolder_or_zipname\": expected a string"));
  }
  o.destination = value["destination"].get<std::string>();
  o.subfolder_or_zipname = value["subfolder_or_zipname"].get<std::string>();
  auto mode = decode_mode(value["mode"]);
  if (!mode) return fail(mode.error());
  auto structure = decode_structure(value["structure"]);
  if (!structure) return fail(structure.error());
  o.mode = *mode;
  o.structure = *structure;
  return o;
}

void CopyCounts::add_error(std::string_view name, std::string_view cause) {
  ++errors;
  // Later failures only raise the counter. The stored text contains at least ": ", so an empty
  // string reliably means that nothing has failed yet.
  if (first_error.empty()) first_error = fmt::format("{}: {}", name, cause);
}

nlohmann::ordered_json copy_summary_json(const CopySummary& s) {
  nlohmann::ordered_json out;
  out["destination"] = s.destination;
  out["total"] = s.counts.total;
  out["copied"] = s.counts.copied;
  out["errors"] = s.counts.errors;
  out["skipped"] = s.counts.skipped;
  // The key is left out when nothing failed, so a reader has to expect it to be absent.
  if (!s.counts.first_error.empty()) out["first_error"] = s.counts.first_error;
  return out;
}

nlohmann::ordered_json copy_progress_json(const CopyCounts& c, std::string_view current, std::string_view destination,
                                          bool done) {
  nlohmann::ordered_json out;
  out["total"] = c.total;
  out["copied"] = c.copied;
  out["errors"] = c.errors;
  out["skipped"] = c.skipped;
  // copy_to_folder passes this and the destination through display_bytes first, since the JSON
  // library by default throws when it writes out text that is not valid UTF-8.
  out["current"] = std::string(current);
  out["destination"] = std::string(destination);
  out["done"] = done;
  if (!c.first_error.empty()) out["first_error"] = c.first_error;
  return out;
}

// The context is kept by reference and must outlive the sender. The clock starts here, so a copy
// that takes under 200 ms sends only the final event.
CopyProgressSender::CopyProgressSender(const AppContext& ctx, std::string destination)
    : ctx_(ctx), destination_(std::move(destination)), last_(clock().steady_now()) {}

void CopyProgressSender::after_file(const CopyCounts& counts, std::string_view current, bool force) {
  const auto now = clock().steady_now();
  // The gap is measured from the last event sent, not from the last file. With files ending 150,
  // 210, 390 and 420 ms after the start, events go out at 210 and 420.
  if (!force && now - last_ < kProgressEvery) return;
  last_ = now;
  if (ctx_.shell) ctx_.shell->emit("copy-progress", copy_progress_json(counts, current, destination_, false));
}

// Not held back by the 200 ms rule, so the page gets the last counts. copy_to_folder reaches this
// only when its loop ends normally; a cancel returns before it.
void CopyProgressSender::final(const CopyCounts& counts) {
  if (ctx_.shell) ctx_.shell->emit("copy-progress", copy_progress_json(counts, "", destination_, true));
}

// Stores the id it saw instead of raising a flag. If that copy ends between the two steps, the
// stored id is stale and the next copy is not stopped by it.
void cancel_copy() {
  const std::uint64_t running = RUNNING_COPY_ID.load();
  if (running != 0) CANCEL_COPY_ID.store(running);
}

// The test for 0 matters because both ids are 0 before the first copy, which would otherwise look
// like a cancel.
bool copy_cancelled() {
  const std::uint64_t running = RUNNING_COPY_ID.load();
  return running != 0 && CANCEL_COPY_ID.load() == running;
}

std::optional<std::string_view> copy_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  // "a.tar.gz" gives "gz" and "a." gives an empty extension, while ".profile" and "README" give
  // none.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::optional<std::string> copy_relative_path(std::string_view source, CopyStructure structure,
                                              std::string_view mount_root) {
  const auto names = names_of(source);
  if (names.empty() || names.back() == "..") return std::nullopt;
  const std::string name(names.back());
  switch (structure) {
    case CopyStructure::Flat: return name;
    case CopyStructure::Preserve: {
      // Counts the mount point's names and leaves that many out: "/mnt/usb/a/b.txt" on "/mnt/usb"
      // skips 2 and gives "a/b.txt". A source that is not below the mount point keeps all its
      // names.
      const std::size_t skip = path_starts_with(source, mount_root) ? names_of(mount_root).size() : 0;
      std::string out;
      for (std::size_t i = skip; i < names.size(); ++i) {
        // Dropping ".." keeps the result from climbing out of the target folder; "/a/../b.txt"
        // becomes "a/b.txt".
        if (names[i] == "..") continue;
        if (!out.empty()) out.push_back('/');
        out.append(names[i]);
      }
      return out;
    }
    case CopyStructure::ByExt: {
      const auto ext = copy_extension(name);
      // The folder for files without a usable extension is named in the current language, so the
      // same files can land under another name after a language change.
      if (!ext || !text::is_valid_utf8(*ext)) return other_folder() + "/" + name;
      // A name such as "a." has no text to name a folder with, so the file goes directly into the
      // target folder.
      if (ext->empty()) return name;
      std::string folder(*ext);
      // "A.JPG" and "b.jpg" share the folder "jpg". Only ASCII letters are lowered, and the file
      // keeps its own spelling.
      for (char& c : folder) c = text::ascii_lower(c);
      return folder + "/" + name;
    }
  }
  return name;
}

std::optional<std::string> copy_relative_path(std::string_view source, CopyStructure structure) {
  std::string root = "/";
  if (structure == CopyStructure::Preserve) {
    // The mount table is read again on each such call, which means once per item. If no mount is
    // found the root stays "/".
    if (auto m = mounts::find_mount(mounts::read_mount_table(), std::string(source))) root = m->mount_point;
  }
  return copy_relative_path(source, structure, root);
}

std::string unique_destination(const std::string& path) {
  // A name the file system cannot tell about (its share does not answer) is taken as free: the
  // file's creation then fails with the cause.
  const auto free_name = [](const std::string& p) { return bounded_io::lstat_path(p).err != 0; };
  // Since lstat looks at the entry itself, a link whose target is gone still counts as taken.
  if (free_name(path)) return path;
  const auto parent = paths::parent_of(path).value_or(".");
  const std::string name = paths::file_name_of(path);
  const auto ext = copy_extension(name);
  // Cuts off the extension and its dot: "a.tar.gz" has 8 characters, 8 - 2 - 1 leaves "a.tar", and
  // the first candidate is "a.tar_1.gz".
  std::string stem = ext ? name.substr(0, name.size() - ext->size() - 1) : name;
  if (stem.empty() || !text::is_valid_utf8(stem)) stem = "file";
  // An empty or unreadable extension is dropped with its dot, so "a." is followed by "a_1".
  const std::string suffix = ext && !ext->empty() && text::is_valid_utf8(*ext) ? "." + std::string(*ext) : "";
  for (int n = 1; n <= kMaxCandidates; ++n) {
    const std::string candidate = paths::join(parent, fmt::format("{}_{}{}", stem, n, suffix));
    if (free_name(candidate)) return candidate;
  }
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // This last name is not looked up. place_copy still moves without replacing, so a clash shows up
  // there as EEXIST.
  return paths::join(parent, fmt::format("{}_{}{}", stem, nanos < 0 ? 0 : nanos, suffix));
}

Result<CopySummary> copy_job(const AppContext& ctx, const AppState& state, const std::vector<std::string>& paths,
                             const CopyOptions& options) {
  // Comes before the slot is taken, so a request with a refused source never makes another copy
  // wait.
  auto sources = admit_real_paths(state, paths);
  if (!sources) return fail(sources.error());
  const std::uint64_t id = NEXT_COPY_ID.fetch_add(1);
  std::uint64_t idle = 0;
  // Test and claim are one atomic step, so two jobs cannot both find the slot empty. A refused job
  // has used up its id, which only leaves a gap in the numbers.
  if (!RUNNING_COPY_ID.compare_exchange_strong(idle, id)) {
    return fail(AppError::msg3("이미 복사 중입니다.", "A copy is already in progress.", "すでにコピーを実行中です。"));
  }
  // Must be made after the claim: made earlier, a job refused as the second one would clear the id
  // of the copy that is running.
  SlotRelease release;
  if (!plain_name(options.subfolder_or_zipname)) return fail(invalid_name(options.subfolder_or_zipname));
  const std::string& dest = options.destination;
  if (!dest.starts_with('/') || paths::has_parent_component(dest)) return fail(invalid_destination(paths::display_form(dest)));
  // The page names the destination: only a folder the user picked, or one the guard admits.
  auto ws = window_services(ctx);
  const bool picked = ws && ws->folder_was_picked(dest);
  if (!picked) {
    auto admitted = admit_real_path(state, dest);
    // Told apart from a refusal, so that a share that is silent is not reported as a wrong path.
    if (!admitted && bounded_io::is_no_answer(admitted.error())) return fail(admitted.error());
    if (!admitted) return fail(invalid_destination(paths::display_form(dest)));
  }
  // stat follows links, so the destination itself may be a link to a folder. The refusal of links
  // in make_real_folders applies only below it.
  const auto dest_meta = bounded_io::stat_path(paths::fs_form(dest));
  if (dest_meta.err == bounded_io::NO_ANSWER) return fail(bounded_io::no_answer_error(dest));
  if (dest_meta.err != 0 || !S_ISDIR(dest_meta.st.st_mode)) return fail(not_a_folder(paths::display_form(dest)));
  // A cancel given during the checks is caught here, before anything has been made, hence the
  // count of 0.
  if (copy_cancelled()) return fail(folder_cancelled(0));
  // Made only after the checks have passed, and named after the job: id 7 gives "copy-7". It has
  // to live until the chosen mode returns, because both modes use it by reference.
  PendingCopyRecord pending(ctx.data_dir, fmt::format("copy-{}", id));
  if (options.mode == CopyMode::Zip) return copy_to_zip(ctx, paths, *sources, options, pending);
  return copy_to_folder(ctx, paths, *sources, options, pending);
}

std::string display_bytes(std::string_view p) {
  std::string out;
  // The loop has no step of its own: next_code_point moves `i` forward through its reference.
  for (std::size_t i = 0; i < p.size();) text::append_utf8(out, text::next_code_point(p, i));
  return out;
}

std::optional<CopyItem> copy_item(const std::string& shown, const std::string& source, CopyStructure structure,
                                  CopyCounts& counts) {
  // Only a folder is skipped here. A source that cannot be looked up stays an item, so that
  // opening it fails later and is counted as an error with its cause.
  if (const auto meta = bounded_io::stat_path(source); meta.err == 0 && S_ISDIR(meta.st.st_mode)) {
    ++counts.skipped;
    return std::nullopt;
  }
  CopyItem item{paths::fs_form(shown), {}};
  auto rel = copy_relative_path(item.shown_bytes, structure);
  if (!rel) {
    ++counts.skipped;
    return std::nullopt;
  }
  item.rel = std::move(*rel);
  return item;
}

}  // namespace sorvik::fileops
