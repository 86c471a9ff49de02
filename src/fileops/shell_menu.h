// "shell_menu": the desktop's actions for the selected files in a menu at the pointer: open
// with the default and with the other applications registered for the type, show in folder,
// copy, move to the trash, properties. The command replies once the menu is handed to the
// window; what the user picks runs on the blocking pool and reports failures on standard error.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/context.h"
#include "core/errors.h"

namespace sorvik::fileops {

inline constexpr std::size_t kMaxMenuPaths = 500;

// One item of the menu and what it does.
struct MenuItem {
  std::string label;
  std::function<Status()> run;
};

// The items for files of one folder (the paths as sent and their resolved forms).
std::vector<MenuItem> file_menu_items(const AppContext& ctx, std::shared_ptr<AppState> state,
                                      const std::vector<std::string>& shown, const std::vector<std::string>& real);

Status shell_menu(const AppContext& ctx, std::shared_ptr<AppState> state, const std::vector<std::string>& paths,
                  double x, double y);

}  // namespace sorvik::fileops
