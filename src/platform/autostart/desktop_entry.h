// XDG desktop entries of the program: start at login ("autostart/sorvik.desktop" with
// "--hidden") and the handler of "sorvik://" links (a MimeType x-scheme-handler/sorvik entry in
// the user's applications folder). Only files in the user's own folders are touched.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/errors.h"

namespace sorvik::autostart {

// The running executable (/proc/self/exe).
Result<std::filesystem::path> current_executable();

// The Exec line of a desktop entry for a program and its arguments, quoted by the desktop-entry
// rules (a path with blanks, quotes, "$" or "%" stays one argument). Fails on a line break.
Result<std::string> exec_line(const std::filesystem::path& program, const std::vector<std::string>& args);

// Writes a file whole (private to the user, like everything Sorvik writes) through a temporary
// file in the same folder and a rename, creating the folder; the previous content stays intact
// when any step fails.
Status write_file_atomic(const std::filesystem::path& path, std::string_view content);

// Start at login through an XDG autostart entry.
class Autostart {
 public:
  // entry: the autostart file; program and args: what the session starts at login.
  Autostart(std::filesystem::path entry, std::filesystem::path program, std::vector<std::string> args);
  // The user's entry ($XDG_CONFIG_HOME/autostart/sorvik.desktop) for the running executable
  // with "--hidden".
  static Result<Autostart> for_current_user();

  // True when the entry exists and is not switched off (Hidden=true or
  // X-GNOME-Autostart-enabled=false).
  Result<bool> is_enabled() const;
  Status enable() const;
  Status disable() const;
  const std::filesystem::path& entry_path() const { return entry_; }

 private:
  std::filesystem::path entry_;
  std::filesystem::path program_;
  std::vector<std::string> args_;
};

// The desktop entry that makes the session hand "sorvik:" links to `program` (as the argument of
// a new start, which the single instance forwards). Written only when its content changed.
Status register_url_scheme(const std::filesystem::path& applications_dir,
                           const std::filesystem::path& program);
// Its file name inside the applications folder.
inline constexpr std::string_view kSchemeEntryName = "sorvik-url-handler.desktop";

}  // namespace sorvik::autostart
