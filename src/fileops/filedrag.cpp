// Clipboard and drag-out file lists.
#include "fileops/filedrag.h"

#include <fmt/format.h>

#include "core/language.h"
#include "fileops/open_guard.h"
#include "fileops/services.h"
#include "paths/paths.h"

namespace sorvik::fileops {

// Turns a selection of paths into URIs and hands them to the window, for the clipboard or for a
// drag. Both commands take the same steps in order: check_file_count limits the number and passes
// the list through the open guard, the window services are fetched, and file_uris encodes the
// resolved paths. A refusal in the first step ends the command before the window is involved.
Result<std::vector<std::string>> check_file_count(const AppState& state, const std::vector<std::string>& paths) {
  if (paths.empty()) {
    return fail(AppError::msg3("선택한 파일이 없습니다.", "No files selected.", "ファイルが選ばれていません。"));
  }
  if (paths.size() > kMaxFileListPaths) {
    return fail(AppError::msg(fmt::format(fmt::runtime(pick_text("한 번에 {}개까지 가능합니다.", "Up to {} files at a time.",
                                                                 "一度に {} 件までです。")),
                                          kMaxFileListPaths)));
  }
  return admit_real_paths(state, paths);
}

// Checks nothing itself, so it must be given the resolved paths from check_file_count; each path
// yields one URI.
std::vector<std::string> file_uris(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  // An unmounted share of the NAS server is already its smb:// URL, which the file manager takes.
  for (const auto& p : paths) out.push_back(is_share_url(p) ? p : paths::file_uri(p));
  return out;
}

Status copy_files_to_clipboard(const AppContext& ctx, const AppState& state, const std::vector<std::string>& paths) {
  auto real = check_file_count(state, paths);
  if (!real) return fail(real.error());
  auto ws = window_services(ctx);
  if (!ws) return fail(AppError::shell("no window owns the clipboard"));
  return ws->set_clipboard_files(file_uris(*real));
}

Status start_file_drag(const AppContext& ctx, const AppState& state, const std::vector<std::string>& paths) {
  auto real = check_file_count(state, paths);
  if (!real) return fail(real.error());
  auto ws = window_services(ctx);
  if (!ws) return fail(AppError::shell("no window to drag from"));
  return ws->start_file_drag(file_uris(*real));
}

}  // namespace sorvik::fileops
