// The built-in folders that scans, walks, watchers and the batch upsert leave out with everything
// below them unless the exclusion rules' include-all switch is on: the names of the list, compared
// byte for byte, case included, with a whole folder name; the desktop trash of a volume
// (".Trash-" and a user id; its shared ".Trash" is in the list), wherever it is; and the user's
// home trash ($XDG_DATA_HOME/Trash), by its place. Every caller asks here.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace sorvik::excludes {

inline constexpr std::array<std::string_view, 46> DEFAULT_SKIP_DIRS = {
    ".git", ".svn", ".hg", "node_modules", ".pnpm-store", "target", "dist", "build", ".next", ".nuxt",
    ".svelte-kit", ".turbo", ".vercel", ".parcel-cache", ".cache", ".venv", "venv", "env", "__pycache__",
    ".pytest_cache", ".mypy_cache", ".ruff_cache", ".tox", ".nox", ".gradle", ".m2", "Pods", ".idea",
    ".vscode", ".DS_Store", ".Trash", ".Spotlight-V100", ".fseventsd", "$RECYCLE.BIN", "$Recycle.Bin",
    "System Volume Information", "#recycle", "@eaDir", "@SynoResource", "@Transmission", "#snapshot", "#tmp",
    ".AppleDouble", ".AppleDB", ".TemporaryItems", ".fseventsd"};

// A folder name left out wherever the folder is: one of the list, or a volume's trash folder
// (".Trash-" followed by digits).
bool is_skip_dir(std::string_view name);

// True when the folder `name` in the folder at the absolute path `parent` is the home trash.
bool is_home_trash(std::string_view parent, std::string_view name);
// The last name of the home trash: only a folder of this name can be it.
inline constexpr std::string_view HOME_TRASH_NAME = "Trash";

// The folder `name` in the folder at the absolute path `parent` is left out: by its name, or it is
// the home trash.
inline bool is_skip_folder(std::string_view parent, std::string_view name) {
  return is_skip_dir(name) || (name == HOME_TRASH_NAME && is_home_trash(parent, name));
}

// The same for a scan that makes a parent's path only where it must: `parent_path()` gives the
// absolute path of the folder holding `name`, and is asked only for a name the home trash has.
template <class ParentPath>
bool is_skip_folder_lazy(std::string_view name, const ParentPath& parent_path) {
  if (is_skip_dir(name)) return true;
  return name == HOME_TRASH_NAME && is_home_trash(parent_path(), name);
}

// True when the absolute `path` lies in a left-out folder below `root`, or, with `check_last`, is
// one itself. Only the folders below root count (all of the path's when it is not within root):
// a registered folder that is, or lies in, such a folder was the user's choice.
bool in_skip_folder(std::string_view root, std::string_view path, bool check_last);

}  // namespace sorvik::excludes
