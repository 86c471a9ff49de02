// The small routines that bring the window back or end the application: the tray menu and
// icon, the global hotkey, a second start of the program and "sorvik://" links. All run on the
// event-loop thread.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/context.h"
#include "platform/hotkey/hotkey.h"
#include "platform/tray/tray.h"

namespace sorvik {

// The script the hotkey evaluates so that the page focuses its search box.
inline constexpr std::string_view SUMMON_SCRIPT = "window.dispatchEvent(new CustomEvent('sorvik-summon'))";

// Show, unminimize, focus the window "main" (each failure ignored).
void show_main_window(const AppContext& ctx);

// The tray menu in the current UI language: "open" and "quit".
std::vector<tray::MenuItem> build_tray_menu();
// Sets a freshly built menu on the tray icon "main" (after a change of language); silent.
void rebuild_tray_menu(const AppContext& ctx);

void on_tray_icon_event(const AppContext& ctx, const tray::IconEvent& event);
void on_menu_event(const AppContext& ctx, const std::string& item_id);
void on_global_shortcut(const AppContext& ctx, hotkey::ShortcutState state);
// A later start's arguments (program path first) and working folder.
void on_second_instance(const AppContext& ctx, const std::vector<std::string>& args, const std::string& cwd);
// The payload of "deep-link://new-url": a JSON list of URLs.
void on_deep_link(const AppContext& ctx, const nlohmann::json& payload);

// True when the text is a URL of the "sorvik" scheme.
bool is_app_link(std::string_view text);
// The links of a command line: its one argument after the program path when that is a
// "sorvik" URL.
std::vector<std::string> links_of_args(const std::vector<std::string>& args);

}  // namespace sorvik
