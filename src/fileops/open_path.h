// Opening and revealing one result: "open_path" opens a file with its default application or
// a folder in the file manager and counts the opening in run_history; "reveal_path" shows the
// item selected in its folder. Both pass the open guard first (links resolved); a file that can
// run code is opened only after the user confirms a warning. The pieces the deep-link opening
// reuses live here too.
#pragma once

#include <string_view>

#include "core/app_state.h"
#include "core/context.h"
#include "core/errors.h"

namespace sorvik::db { class Db; }

namespace sorvik::fileops {

// "open_path": the guard, the program-file question, the opening, the run_history count.
Status open_path_job(const AppContext& ctx, const AppState& state, std::string_view path);
// "reveal_path": the guard, then the item shown selected in its folder; nothing counted.
Status reveal_path_job(const AppState& state, std::string_view path);

// Opens an existing local path with the desktop: fails with the system's text, without any
// launch, for a path that does not exist or cannot be read.
Status shell_open_path(std::string_view path);
// A folder goes to the file manager's folder view; anything else (and a folder when the file
// manager does not answer) to the default opener.
Status open_with_shell(std::string_view target);
// Shows the item selected in its folder (the file manager's ShowItems, else the folder opened).
Status reveal_in_folder(std::string_view path);

// The warning with "Open" and "Cancel"; true only when the user chose Open. Without window
// services nothing can be confirmed: false.
bool confirm_dialog(const AppContext& ctx, std::string_view message);
// An error message box with a single OK button; without window services the text goes to
// standard error.
void notice_dialog(const AppContext& ctx, std::string_view message);

// run_history: a new path gets count 1, a known one its count raised by one; last_run is now.
// A failure only writes a line on standard error.
void record_run_history(db::Db* db, std::string_view path);

}  // namespace sorvik::fileops
