// Background settings: the file, the state, the hotkey switch and the two settings commands.
#include "app/background.h"

#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "app/desktop.h"
#include "core/language.h"
#include "core/private_files.h"
#include "platform/autostart/desktop_entry.h"

namespace sorvik::background {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Gives nothing when the file cannot be opened or a read fails. An empty file gives an empty text,
// which parse_prefs then refuses, so load_prefs ends at the defaults either way.
std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);  // fs-gate: own the preferences file in the data folder
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// The format is picked by language at run time, so fmt cannot check it while compiling and needs
// fmt::runtime. Each translation must keep to the single {}: a second one would throw when the
// message is built.
AppError invalid_shortcut(std::string_view why) {
  return AppError::msg(fmt::format(fmt::runtime(pick_text("단축키 형식이 잘못됐습니다: {}",
                                                          "Invalid shortcut: {}",
                                                          "ショートカットの形式が正しくありません: {}")),
                                   why));
}

AppError autostart_failed(std::string_view why) {
  return AppError::msg(fmt::format(fmt::runtime(pick_text("자동 시작 설정 실패: {}",
                                                          "Couldn't change start at login: {}",
                                                          "ログイン時の起動を変更できませんでした: {}")),
                                   why));
}

AppError save_failed() {
  return AppError::msg3("설정을 저장하지 못했습니다 (디스크 공간·권한 확인)",
                        "Couldn't save settings (check disk space and permissions)",
                        "設定を保存できませんでした (ディスクの空きと権限を確認してください)");
}

// Folds "no desktop", "no autostart support" and "the question failed" into false, which is enough
// for display. set_background_settings asks for itself because it must tell a failed question from
// a plain no.
bool autostart_enabled(const Desktop* d) {
  if (d == nullptr || !d->autostart) return false;
  auto on = d->autostart->is_enabled();
  return on && *on;
}

}  // namespace

// Absent values are written as null, so the four keys are present in every answer, in this order.
nlohmann::ordered_json to_json(const BackgroundSettings& s) {
  nlohmann::ordered_json j;
  j["keep_in_tray"] = s.keep_in_tray;
  j["hotkey"] = s.hotkey ? nlohmann::ordered_json(*s.hotkey) : nlohmann::ordered_json(nullptr);
  j["hotkey_error"] = s.hotkey_error ? nlohmann::ordered_json(*s.hotkey_error) : nlohmann::ordered_json(nullptr);
  j["autostart"] = s.autostart;
  return j;
}

// All or nothing: one bad field refuses the whole text, and the caller falls back to defaults
// instead of mixing them with half a file. Unknown keys are ignored.
std::optional<Prefs> parse_prefs(std::string_view text) {
  std::set<std::string> keys;
  bool repeated = false;
  // Repeated keys of the object itself make the file invalid.
  json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
    // The parser itself would quietly keep one of two equal keys. Depth 1 means keys of the outer
    // object: {"a":1,"a":2} is refused, while a repeat inside a nested object passes.
    if (event == json::parse_event_t::key && depth == 1 && !keys.insert(parsed.get<std::string>()).second) {
      repeated = true;
    }
    // Keeps each value; the callback only watches.
    return true;
  };
  // With exceptions off, broken JSON comes back as a discarded value, tested on the next line.
  json j = json::parse(text, cb, false);
  if (j.is_discarded() || repeated || !j.is_object()) return std::nullopt;
  auto keep = j.find("keep_in_tray");
  if (keep == j.end() || !keep->is_boolean()) return std::nullopt;
  Prefs p;
  p.keep_in_tray = keep->get<bool>();
  // Cleared so that a missing key and a null both mean no hotkey, whatever a fresh Prefs holds.
  p.hotkey.reset();
  if (auto hk = j.find("hotkey"); hk != j.end()) {
    if (hk->is_string()) p.hotkey = hk->get<std::string>();
    else if (!hk->is_null()) return std::nullopt;
  }
  return p;
}

std::string prefs_text(const Prefs& prefs) {
  nlohmann::ordered_json j;
  j["keep_in_tray"] = prefs.keep_in_tray;
  j["hotkey"] = prefs.hotkey ? nlohmann::ordered_json(*prefs.hotkey) : nlohmann::ordered_json(nullptr);
  // One compact line. The replace handler turns invalid UTF-8 in the hotkey into U+FFFD, where the
  // default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Prefs load_prefs(const std::optional<fs::path>& path) {
  if (!path) return Prefs{};
  auto text = read_text(*path);
  if (!text) return Prefs{};
  return parse_prefs(*text).value_or(Prefs{});
}

std::optional<fs::path> background_settings_path(const AppContext& ctx) {
  auto dir = data_dir_of(ctx);
  if (!dir) return std::nullopt;
  return *dir / std::string(SETTINGS_FILE);
}

// Returns the error text, or nothing on success. The new shortcut is registered before the old one
// is released, so when it is refused the old one stays as it was.
std::optional<std::string> register_hotkey(hotkey::GlobalShortcut& shortcuts,
                                           const std::optional<std::string>& previous,
                                           const std::optional<std::string>& next) {
  auto release_previous = [&] {
    if (!previous) return;
    // Best effort: an old text that no longer parses, or a failed release, does not spoil the
    // switch.
    if (auto old = shortcuts.parse(*previous)) (void)shortcuts.unregister_shortcut(*old);
  };
  if (!next) {
    release_previous();
    return std::nullopt;
  }
  bool already = false;
  // The same text counts as done only if it is really registered; otherwise, as after an earlier
  // failure, it is registered again.
  if (previous && *previous == *next) {
    if (auto same = shortcuts.parse(*next); same && shortcuts.is_registered(*same)) already = true;
  }
  if (!already) {
    auto accel = shortcuts.parse(*next);
    if (!accel) return accel.error();
    if (auto ok = shortcuts.register_shortcut(*accel); !ok) return ok.error();
  }
  // Skipped for equal texts, where releasing the old one would drop the shortcut just confirmed.
  if (previous && *previous != *next) release_previous();
  return std::nullopt;
}

BackgroundSettings read_background_settings(const AppContext& ctx) {
  BackgroundSettings out;
  // Stands only while no State is stored; otherwise the state's value replaces it, even when that
  // is no hotkey.
  out.hotkey = std::string(DEFAULT_HOTKEY);
  auto desktop = desktop_of(ctx);
  auto state = ctx.store ? ctx.store->get<State>() : nullptr;
  if (state) {
    {
      std::lock_guard lock(state->prefs_mu);
      out.keep_in_tray = state->prefs.keep_in_tray;
      out.hotkey = state->prefs.hotkey;
    }
    // Taken after the block above has released prefs_mu, so the two locks are not held together
    // here; set_background_settings does the same.
    std::lock_guard lock(state->hotkey_error_mu);
    out.hotkey_error = state->hotkey_error;
  }
  out.autostart = autostart_enabled(desktop.get());
  return out;
}

// A hotkey that parses but cannot be registered does not fail the call: the settings are still
// saved and the reason comes back in hotkey_error. Failure is returned for a text that does not
// parse, for autostart and for saving.
Result<BackgroundSettings> set_background_settings(const AppContext& ctx, bool keep_in_tray,
                                                   const std::optional<std::string>& hotkey,
                                                   bool autostart) {
  auto desktop = desktop_of(ctx);
  if (!desktop || !desktop->shortcuts) return fail(save_failed());
  auto& shortcuts = *desktop->shortcuts;

  // 1. Validation: nothing changes for a text the parser refuses.
  if (hotkey) {
    if (auto parsed = shortcuts.parse(*hotkey); !parsed) return fail(invalid_shortcut(parsed.error()));
  }

  // 2. Start at login, switched only when it differs (or the question failed).
  {
    std::optional<bool> current;
    if (desktop->autostart) {
      if (auto on = desktop->autostart->is_enabled()) current = *on;
    }
    // An empty optional differs from both true and false, so an unknown state forces the switch:
    // asked for false with the question failed, disable() still runs.
    if (current != autostart) {
      if (!desktop->autostart) return fail(autostart_failed("no configuration folder"));
      auto ok = autostart ? desktop->autostart->enable() : desktop->autostart->disable();
      if (!ok) return fail(autostart_failed(ok.error().detail()));
    }
  }

  auto state = ctx.store ? ctx.store->get<State>() : nullptr;
  // 3. The current hotkey and whether an error is held.
  std::optional<std::string> current_hotkey;
  bool error_held = false;
  if (state) {
    {
      std::lock_guard lock(state->prefs_mu);
      current_hotkey = state->prefs.hotkey;
    }
    std::lock_guard lock(state->hotkey_error_mu);
    error_held = state->hotkey_error.has_value();
  }

  // 4. The hotkey switch.
  std::optional<std::string> keep_hotkey = hotkey;
  // A held error makes an unchanged hotkey be tried again, so saving the same settings works as a
  // retry.
  if (hotkey != current_hotkey || error_held) {
    auto error = register_hotkey(shortcuts, current_hotkey, hotkey);
    if (state) {
      std::lock_guard lock(state->hotkey_error_mu);
      // Also clears the old error, since success returns an empty value.
      state->hotkey_error = error;
    }
    // The old shortcut is still the one to use, so it is what gets saved. With no old one, the
    // refused text itself is kept, and the next call retries it because the error is held.
    if (error && current_hotkey) keep_hotkey = current_hotkey;
  }

  // 5-6. The file, whole, through a temporary file and a rename.
  auto path = background_settings_path(ctx);
  if (!path) return fail(save_failed());
  const Prefs next{keep_in_tray, keep_hotkey};
  // A failed write returns before memory is touched, so state->prefs keeps matching the last file
  // saved.
  if (auto ok = private_files::write_private_file(*path, prefs_text(next), {.sync = true, .create_folders = true}); !ok)
    return fail(save_failed());

  // 7. Memory follows the file.
  if (state) {
    std::lock_guard lock(state->prefs_mu);
    state->prefs = next;
  }
  // Read back instead of echoing the arguments, so the caller sees the hotkey actually kept and
  // the autostart state as it now is.
  return read_background_settings(ctx);
}

}  // namespace sorvik::background
