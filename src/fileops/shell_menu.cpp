// The file menu: which files it covers, its items and running the one picked.
#include "fileops/shell_menu.h"

#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "core/language.h"
#include "fileops/filedrag.h"
#include "fileops/open_guard.h"
#include "fileops/open_path.h"
#include "fileops/services.h"
#include "fileops/trash.h"
#include "paths/paths.h"
#include "platform/launcher/launcher.h"

namespace sorvik::fileops {

namespace {

constexpr std::size_t kMaxOtherApps = 8;

void report(const Status& s) {
  if (!s) fmt::print(stderr, "[shellmenu] {}\n", s.error().text());
}

// A path without a parent gives the empty string, so two such paths count as lying in the same
// folder.
std::string folder_of(const std::string& p) { return paths::parent_of(p).value_or(""); }

}  // namespace

// Both lists must be non-empty, since front() is taken from each; shell_menu() fills them index
// for index. Items that go through the program's own jobs capture the paths as sent, those that
// hand files to the desktop the resolved ones. Captures are by value because an item runs after
// this function has returned.
std::vector<MenuItem> file_menu_items(const AppContext& ctx, std::shared_ptr<AppState> state,
                                      const std::vector<std::string>& shown, const std::vector<std::string>& real) {
  std::vector<MenuItem> items;
  items.push_back({std::string(tr("열기", "Open")), [ctx, state, shown]() -> Status {
                     // The first file that fails to open ends the loop, and the files after it are
                     // not tried.
                     for (const auto& p : shown) {
                       if (auto s = open_path_job(ctx, *state, p); !s) return s;
                     }
                     return {};
                   }});
  // Applications are looked up by the first file only, yet the one picked is handed the whole
  // selection.
  for (const auto& app : launcher::apps_for_file(real.front(), kMaxOtherApps)) {
    const std::string label =
        fmt::format(fmt::runtime(pick_text("{}(으)로 열기", "Open with {}", "{} で開く")), app.name);
    items.push_back({label, [id = app.id, real]() { return launcher::open_with_app(id, real); }});
  }
  items.push_back({std::string(pick_text("폴더에서 보기", "Show in folder", "フォルダーで表示")),
                   [state, first = shown.front()]() { return reveal_path_job(*state, first); }});
  items.push_back({std::string(pick_text("복사", "Copy", "コピー")),
                   [ctx, state, shown]() { return copy_files_to_clipboard(ctx, *state, shown); }});
  items.push_back({std::string(pick_text("휴지통으로 이동", "Move to trash", "ごみ箱に移動")), [state, shown]() -> Status {
                     auto r = trash_paths(*state, shown);
                     if (!r) return fail(r.error());
                     // A failure of single files is printed here and the item still succeeds; only
                     // a refused batch travels on to report().
                     for (const auto& [path, reason] : r->failed) fmt::print(stderr, "[shellmenu] {}: {}\n", path, reason);
                     return {};
                   }});
  items.push_back({std::string(pick_text("속성", "Properties", "プロパティ")), [real]() -> Status {
                     if (launcher::show_item_properties(file_uris(real))) return {};
                     return fail(AppError::msg("the file manager shows no properties"));
                   }});
  return items;
}

Status shell_menu(const AppContext& ctx, std::shared_ptr<AppState> state, const std::vector<std::string>& paths,
                  double x, double y) {
  if (paths.empty() || paths.size() > kMaxMenuPaths) {
    return fail(AppError::msg(fmt::format("shell_menu: 1..={} paths", kMaxMenuPaths)));
  }
  auto real = admit_real_paths(*state, paths);
  if (!real) return fail(real.error());
  // The menu covers the files that lie in the folder of the first one.
  std::vector<std::string> shown;
  std::vector<std::string> resolved;
  const std::string folder = folder_of(paths.front());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // The text of the paths as sent is compared, not the resolved form: of /a/x, /b/y and /a/z,
    // the menu covers /a/x and /a/z.
    if (folder_of(paths[i]) != folder) continue;
    shown.push_back(paths[i]);
    resolved.push_back((*real)[i]);
  }
  auto ws = window_services(ctx);
  if (!ws) return fail(AppError::shell("no window to show a menu in"));
  // The callback shares ownership, so the items outlive this call. Labels are copied in the same
  // order, which lets the chosen index pick the matching item.
  auto items = std::make_shared<std::vector<MenuItem>>(file_menu_items(ctx, state, shown, resolved));
  std::vector<std::string> labels;
  for (const auto& item : *items) labels.push_back(item.label);
  return ws->popup_menu(labels, x, y, [ctx, items](std::size_t chosen) {
    if (chosen >= items->size()) return;
    auto run = [items, chosen] { report((*items)[chosen].run()); };
    // Without a runtime the action runs inside the callback itself and holds up its thread until
    // done.
    if (ctx.runtime) ctx.runtime->spawn_blocking(std::move(run));
    else run();
  });
}

}  // namespace sorvik::fileops
