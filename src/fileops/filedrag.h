// Files out of the program: "copy_files_to_clipboard" puts the selected files on the clipboard
// as a file list, "start_file_drag" drags them out of the window; the receiving program does
// the copying. Both admit 1 to 1000 paths, each through the open guard with links resolved.
#pragma once

#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/context.h"
#include "core/errors.h"

namespace sorvik::fileops {

inline constexpr std::size_t kMaxFileListPaths = 1000;

// The count limits and the guard: the resolved paths, or the first refusal.
Result<std::vector<std::string>> check_file_count(const AppState& state, const std::vector<std::string>& paths);

// file: URIs of paths (the file system's bytes, each byte that needs it percent-encoded), in order.
std::vector<std::string> file_uris(const std::vector<std::string>& paths);

Status copy_files_to_clipboard(const AppContext& ctx, const AppState& state, const std::vector<std::string>& paths);
// Replies once the drag is handed to the window's thread; its outcome goes to standard error.
Status start_file_drag(const AppContext& ctx, const AppState& state, const std::vector<std::string>& paths);

}  // namespace sorvik::fileops
