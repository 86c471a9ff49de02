// Copy with options: the chosen result files go into a new subfolder of a destination folder,
// or into a new zip archive there, placed by one of three structures (all in one folder, the
// folder path below the volume's mount point, one folder per extension). One copy runs at a
// time; progress goes to the page as "copy-progress"; "cancel_copy" stops the running one.
// Nothing is ever written over an existing file, and nothing appears under its final name
// before it is complete: each file (and the archive) is written under a hidden temporary name
// of our own beside its place and moved there without replacing once whole.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/context.h"
#include "core/errors.h"
#include "fileops/pending_copies.h"

namespace sorvik::fileops {

enum class CopyMode { Folder, Zip };
enum class CopyStructure { Flat, Preserve, ByExt };

struct CopyOptions {
  std::string destination;
  CopyMode mode = CopyMode::Folder;
  CopyStructure structure = CopyStructure::Flat;
  std::string subfolder_or_zipname;
};

// The "options" argument: four required members; a mode or structure is its name as a string
// or an object with that name as its only key and null as its value. The refusal says why.
Result<CopyOptions> decode_copy_options(const nlohmann::json& value);

struct CopyCounts {
  std::uint64_t total = 0;
  std::uint64_t copied = 0;
  std::uint64_t errors = 0;
  std::uint64_t skipped = 0;
  // The first failure as the user reads it: "{file name}: {cause}"; empty while none failed.
  std::string first_error;
  void add_error(std::string_view name, std::string_view cause);
};

struct CopySummary {
  std::string destination;
  CopyCounts counts;
};
nlohmann::ordered_json copy_summary_json(const CopySummary& s);
nlohmann::ordered_json copy_progress_json(const CopyCounts& c, std::string_view current, std::string_view destination,
                                          bool done);

// "copy_with_options": the job on the calling (blocking) thread.
Result<CopySummary> copy_job(const AppContext& ctx, const AppState& state, const std::vector<std::string>& paths,
                             const CopyOptions& options);
// "cancel_copy": asks the running copy, if any, to stop.
void cancel_copy();
bool copy_cancelled();

// Where a source goes below the target: none without a file name. mount_root is the mount
// point of the volume that holds the source ("preserve" keeps the path below it).
std::optional<std::string> copy_relative_path(std::string_view source, CopyStructure structure,
                                              std::string_view mount_root);
// The same, with the mount point taken from this process's mount table.
std::optional<std::string> copy_relative_path(std::string_view source, CopyStructure structure);
// A text of file system bytes as shown: each byte that is not UTF-8 as U+FFFD.
std::string display_bytes(std::string_view p);

// One file of a copy as the folder and zip copies take it: its real bytes and its place below
// the target.
struct CopyItem {
  std::string shown_bytes;
  std::string rel;
};
// The file `shown` (read from `source`) as a copy item, or none, counted as skipped, for a
// folder or a path without a file name.
std::optional<CopyItem> copy_item(const std::string& shown, const std::string& source, CopyStructure structure,
                                  CopyCounts& counts);

// The path itself when nothing is there, else the first free "stem_N.ext" beside it.
std::string unique_destination(const std::string& path);
// The extension by the copy rules: the text after the last "." of a name whose "." is not its
// first character ("" for a name ending in "."); none otherwise.
std::optional<std::string_view> copy_extension(std::string_view name);

// Inside the copy modes: the progress cadence and the final event.
class CopyProgressSender {
 public:
  CopyProgressSender(const AppContext& ctx, std::string destination);
  // After a copied or failed file: an event when 200 ms have passed since the last (or `force`).
  void after_file(const CopyCounts& counts, std::string_view current, bool force = false);
  void final(const CopyCounts& counts);
  const std::string& destination() const { return destination_; }

 private:
  const AppContext& ctx_;
  std::string destination_;
  std::chrono::steady_clock::time_point last_;
};

// The zip mode (zip_copy.cpp). `sources` are the paths to read (links resolved), `shown` the
// paths as the page sent them (names and structure come from these).
// Every temporary name it makes is noted in `pending` first.
Result<CopySummary> copy_to_zip(const AppContext& ctx, const std::vector<std::string>& shown,
                                const std::vector<std::string>& sources, const CopyOptions& options,
                                PendingCopyRecord& pending);
// A name of this archive not used yet: "stem_N.ext" from the first free N.
std::string unique_entry_name(const std::string& name, std::unordered_set<std::string>& used);

}  // namespace sorvik::fileops
