// Background settings: keep the application in the tray when its window closes, the global
// hotkey that summons the window, and start at login. Kept in memory (background::State), on
// disk ("background.json") and, for start at login, by the session's autostart entry.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/context.h"
#include "core/errors.h"
#include "platform/hotkey/hotkey.h"

namespace sorvik::background {

inline constexpr std::string_view DEFAULT_HOTKEY = "CommandOrControl+Shift+Space";
inline constexpr std::string_view SETTINGS_FILE = "background.json";

// The record of "background.json" and of the settings in memory.
struct Prefs {
  bool keep_in_tray = true;
  std::optional<std::string> hotkey = std::string(DEFAULT_HOTKEY);
  bool operator==(const Prefs&) const = default;
};

// Registered in the state store by setup; each lock is taken alone.
struct State {
  State(Prefs p, std::optional<std::string> error) : prefs(std::move(p)), hotkey_error(std::move(error)) {}
  std::mutex prefs_mu;
  Prefs prefs;
  std::mutex hotkey_error_mu;
  std::optional<std::string> hotkey_error;
};

// The reply of "get_background_settings" and "set_background_settings".
struct BackgroundSettings {
  bool keep_in_tray = true;
  std::optional<std::string> hotkey;
  std::optional<std::string> hotkey_error;
  bool autostart = false;
  bool operator==(const BackgroundSettings&) const = default;
};
nlohmann::ordered_json to_json(const BackgroundSettings& s);

// Parses the file's text strictly: one object, "keep_in_tray" a required boolean, "hotkey" a
// string, null or absent, unknown keys skipped, no key twice, nothing after the object.
std::optional<Prefs> parse_prefs(std::string_view text);
// The file's text: {"keep_in_tray":true,"hotkey":"..."} (or "hotkey":null).
std::string prefs_text(const Prefs& prefs);
// The file's settings, or the defaults when there is no valid file.
Prefs load_prefs(const std::optional<std::filesystem::path>& path);

// The path of "background.json" in the data folder; none without a data folder.
std::optional<std::filesystem::path> background_settings_path(const AppContext& ctx);

// Switches the registered hotkey from `previous` to `next` (the new one is registered before the
// old one is released). The error text when the new one is refused.
std::optional<std::string> register_hotkey(hotkey::GlobalShortcut& shortcuts,
                                           const std::optional<std::string>& previous,
                                           const std::optional<std::string>& next);

// The current settings; never fails.
BackgroundSettings read_background_settings(const AppContext& ctx);

// "set_background_settings": validates the hotkey, switches start at login, switches the
// hotkey, saves the file, then updates the state. Fails with a ready message.
Result<BackgroundSettings> set_background_settings(const AppContext& ctx, bool keep_in_tray,
                                                   const std::optional<std::string>& hotkey,
                                                   bool autostart);

}  // namespace sorvik::background
