// The desktop's way of opening things: xdg-open for a file, folder or web address (started
// without a shell and without a terminal), and the org.freedesktop.FileManager1 D-Bus calls
// that show a folder, show an item selected in its folder, or show an item's properties.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"

namespace sorvik::launcher {

// The program that opens a target with the user's default application; found on PATH.
inline constexpr const char* kOpener = "xdg-open";

// Opens a path or address with kOpener. Succeeds when the opener reports success, or is still
// busy with the program it started after a few seconds; fails with a text naming the cause.
Status open_default(std::string_view target);

// FileManager1 calls with file: URIs; false when no file manager answered.
bool show_items(const std::vector<std::string>& uris);
bool show_folders(const std::vector<std::string>& uris);
bool show_item_properties(const std::vector<std::string>& uris);

// An application the desktop offers for a file type.
struct AppChoice {
  std::string id;    // its desktop entry id ("org.gnome.gedit.desktop")
  std::string name;  // its display name
};
// The applications registered for the file's content type, the default one first, at most
// `limit` of them.
std::vector<AppChoice> apps_for_file(const std::string& path, std::size_t limit);
// Starts an application (by desktop entry id) with files; GIO builds its argument vector from
// the entry's Exec line, without a shell.
Status open_with_app(const std::string& app_id, const std::vector<std::string>& paths);

}  // namespace sorvik::launcher
