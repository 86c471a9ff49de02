// The application log "crash.log": one tagged line per call, rotated into three old copies once
// it passes 5 MiB. Logging never fails as seen by the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace sorvik {

// Size at or above which the log is rotated before the next write (5 MiB + 1 byte).
inline constexpr std::uintmax_t LOG_ROTATE_BYTES = 5'242'881;

// Appends "[{unix seconds}] {tag} {message}\n" to "crash.log" in `folder`, creating the folder
// when missing. The line goes out in one append-mode write; every failure is swallowed.
void append_log(const std::filesystem::path& folder, std::string_view tag, std::string_view message);

// The same, into the application data folder; skipped while APP_DATA_DIR is unset.
void append_app_log(std::string_view tag, std::string_view message);

// Turns `log_path` into "<name>.1" (shifting .1 -> .2 -> .3, dropping the old .3) when it holds
// LOG_ROTATE_BYTES or more. Never fails; each failed step is skipped.
void rotate_log(const std::filesystem::path& log_path);

// Writes one diagnostic line (a newline is added) to standard error in one write. A full,
// closed or broken stream is ignored: a diagnostic never fails the operation it describes.
void diag_line(std::string_view line) noexcept;

// The formatted form of diag_line; a formatting or allocation failure is swallowed too.
template <class... Args>
void diag(fmt::format_string<Args...> format, Args&&... args) noexcept {
  try {
    diag_line(fmt::format(format, std::forward<Args>(args)...));
  } catch (...) {
  }
}

}  // namespace sorvik
