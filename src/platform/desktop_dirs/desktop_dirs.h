// The user's XDG folders: where the application keeps its data, where desktop entries and the
// autostart entry go, and where the single-instance socket lives.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/errors.h"

namespace sorvik::desktop_dirs {

// The application identifier, also the name of the data folder.
inline constexpr std::string_view kAppIdentifier = "app.sorvik";

// The user's home folder ($HOME, else the password database).
std::optional<std::filesystem::path> home_dir();
// $XDG_DATA_HOME when set and absolute, else ~/.local/share.
std::optional<std::filesystem::path> data_home();
// $XDG_CONFIG_HOME when set and absolute, else ~/.config.
std::optional<std::filesystem::path> config_home();
// $XDG_CACHE_HOME when set and absolute, else ~/.cache.
std::optional<std::filesystem::path> cache_home();
// $XDG_DATA_DIRS (absolute entries, in order), else /usr/local/share and /usr/share.
std::vector<std::filesystem::path> data_dirs();
// $XDG_RUNTIME_DIR when set, absolute and an existing folder; else none.
std::optional<std::filesystem::path> runtime_dir();
// A user folder: XDG_{key}_DIR from user-dirs.dirs ("DESKTOP", "DOCUMENTS", "DOWNLOAD"),
// else the fallback name under the home folder.
std::optional<std::filesystem::path> user_dir(std::string_view key, std::string_view fallback);
// The desktop folder: XDG_DESKTOP_DIR from user-dirs.dirs, else ~/Desktop.
std::optional<std::filesystem::path> desktop_dir();

// The application data folder: data_home() / "app.sorvik". Not created here.
Result<std::filesystem::path> app_data_dir();
// The folder of the user's desktop entries: data_home() / "applications".
std::optional<std::filesystem::path> applications_dir();

}  // namespace sorvik::desktop_dirs
