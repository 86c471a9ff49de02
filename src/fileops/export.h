// "export_results": the whole result list of a search, not just the rows on screen, saved to a
// file the user picks: a CSV table or plain text with one path per line (each file's real path,
// bytes that are not UTF-8 included; the UTF-8 table shows such bytes as U+FFFD). Content rows
// first in path order, then each name store's rows in path order, at most 2,000,000 rows,
// written to a temporary file beside the chosen one and renamed over it only when complete.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/context.h"
#include "core/errors.h"
#include "query/requests.h"

namespace sorvik::fileops {

inline constexpr std::uint64_t kExportRowCap = 2'000'000;
inline constexpr std::size_t kExportPage = 10'000;

struct ExportResult {
  std::string path;
  std::uint64_t count = 0;
  bool truncated = false;
};
nlohmann::ordered_json export_result_json(const ExportResult& r);

// The command: none when the user cancelled the save dialog.
Result<std::optional<ExportResult>> export_results(const AppContext& ctx, const AppState& state,
                                                   const query::SearchArgs& args, std::string_view format,
                                                   std::int32_t tz_offset_min);
// The writing part once a file was chosen (tests call it with a path of their own). The rows go
// to a new hidden temporary file beside the file written (noted in the data folder's record of
// pending writes when `data_dir` is given), which replaces it in one rename once complete and
// with the replaced file's mode. A chosen link of our own is written through (its target is
// replaced, the link stays); a link of another user, a dangling link, or a chosen path that is
// not a regular file is refused.
Result<ExportResult> export_to_file(const AppState& state, const query::SearchArgs& args, bool csv,
                                    std::int32_t tz_offset_min, const std::string& chosen,
                                    const std::optional<std::filesystem::path>& data_dir = std::nullopt);

// "YYYY-MM-DD HH:MM" of seconds + offset minutes (proleptic Gregorian); "" for 0.
std::string export_time_text(std::int64_t seconds, std::int32_t offset_min);
// One CSV row of five texts with the formula guard and quoting, ended by CR LF.
std::string csv_row(const std::string (&fields)[5]);
// (folder, name) split at the last "/".
std::pair<std::string, std::string> split_folder_name(std::string_view path);

}  // namespace sorvik::fileops
