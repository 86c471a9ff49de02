// The desktop trash as the freedesktop.org Trash specification lays it out: the home trash
// ($XDG_DATA_HOME/Trash) for items on the home trash's volume, and per-volume trash folders
// ($topdir/.Trash/$uid, else $topdir/.Trash-$uid) for items elsewhere, each with "files" and
// "info" and one ".trashinfo" per item, so that file managers list and restore our items too.
// Nothing here ever deletes an item: an item no trash folder can take stays where it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"

namespace sorvik::trash {

// One trash folder. Items of a per-volume trash record their original path relative to the
// volume's top folder; the home trash records absolute paths.
struct TrashDir {
  std::filesystem::path dir;                    // holds "files" and "info"
  std::optional<std::filesystem::path> topdir;  // none for the home trash
  bool operator==(const TrashDir&) const = default;
};

// An item moved into a trash folder.
struct Trashed {
  std::filesystem::path info_path;  // its ".trashinfo"
  std::filesystem::path item_path;  // where the item now lies, in "files"
};

// What a ".trashinfo" says.
struct TrashInfo {
  std::string original_path;  // absolute
  std::int64_t deleted_at = 0;  // Unix seconds (the file holds local time)
};

// One item of a trash folder's listing.
struct TrashEntry {
  std::string original_path;
  std::int64_t deleted_at = 0;
  std::filesystem::path info_path;
};

// The home trash folder; none when no data folder can be named.
std::optional<std::filesystem::path> home_trash();

// The trash folder that takes an item: the home trash when the item lies on the home trash's
// volume, else the volume's own trash, created when missing. The failure text says why no
// trash can take the item.
Result<TrashDir> trash_dir_for(const std::filesystem::path& item);

// The trash folders that may hold an item once at this path (none created): the home trash,
// then the per-volume folders of the volume that holds the path's nearest existing folder.
std::vector<TrashDir> trash_dirs_near(const std::filesystem::path& path);

// Moves one item (a file, a folder or a link, never followed) into its trash folder: the
// ".trashinfo" is created first under a free name, then the item is renamed into "files"
// without replacing anything; when the rename fails the info file is removed again.
// `now` is the deletion time written (Unix seconds).
Result<Trashed> move_to_trash(const std::filesystem::path& item, std::int64_t now);

// Parses a ".trashinfo"; a relative Path is read against the trash folder's top folder.
std::optional<TrashInfo> parse_trashinfo(std::string_view text, const TrashDir& where);

// The text of a ".trashinfo" for an item (Path relative to topdir when there is one).
std::string format_trashinfo(std::string_view original_path, const TrashDir& where, std::int64_t deleted_at);

// Every readable ".trashinfo" of a trash folder, in directory order.
std::vector<TrashEntry> list_trash_entries(const TrashDir& where);

// The trashed item that belongs to an info file ("info/NAME.trashinfo" -> "files/NAME");
// none when the path is not an info file of a trash folder.
std::optional<std::filesystem::path> item_of_info(const std::filesystem::path& info_path);

// The trash folder an info file lies in ("<dir>/info/NAME.trashinfo" -> "<dir>"), with the top
// folder of a per-volume trash; none when the path is not an info file of a trash folder.
std::optional<TrashDir> trash_dir_of_info(const std::filesystem::path& info_path);

}  // namespace sorvik::trash
