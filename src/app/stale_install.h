// Clean-up of a stale per-user installation: when the per-user installer's registration is gone
// but its files remain and the program runs from elsewhere, the leftovers are deleted. Every
// failure is ignored; nothing is reported.
//
// A per-user installation consists of:
//   the folder "Sorvik" in the XDG data folder, holding "sorvik" and its uninstaller "uninstall";
//   the registration "sorvik-uninstall.desktop" in the user's applications folder;
//   the launchers "Sorvik.desktop" in the applications folder and on the desktop.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace sorvik {

struct StaleInstall {
  std::filesystem::path install_dir;
  std::filesystem::path registration;
  std::vector<std::filesystem::path> shortcuts;  // applications folder, then desktop
  std::optional<std::filesystem::path> executable;  // none when it cannot be read
  bool elevated = false;
};

// The locations for the current user and process; none when the data folder cannot be named.
std::optional<StaleInstall> current_stale_install();

// The checks and deletions on the given locations.
void remove_stale_user_install(const StaleInstall& where);
// The same for the current user and process.
void remove_stale_user_install();

}  // namespace sorvik
