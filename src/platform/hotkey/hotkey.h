// Global hotkeys: the accelerator text of the settings ("CommandOrControl+Shift+Space"), its
// parser, and the service that registers one system-wide shortcut.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace sorvik::hotkey {

// Modifier bits of an accelerator.
enum Modifier : std::uint8_t {
  kControl = 1,
  kShift = 2,
  kAlt = 4,
  kSuper = 8,
};

// A parsed accelerator: modifiers and one key, the key as its X11 key-symbol name ("space",
// "F", "F5", "Return").
struct Accelerator {
  std::uint8_t modifiers = 0;
  std::string key;

  // The GTK accelerator form that keybinder takes: "<Control><Shift>space".
  std::string gtk_string() const;
  bool operator==(const Accelerator&) const = default;
};

// Parses "Modifier+...+Key" (case-insensitive names; "CommandOrControl", "CmdOrCtrl", "Control",
// "Ctrl", "Shift", "Alt", "Option", "Super", "Meta", "Command", "Cmd"; keys A-Z, 0-9, F1-F24,
// Space, Tab, Enter, Escape, arrows and the other named keys). The error is a readable message.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

enum class ShortcutState { Pressed, Released };

// The system-wide shortcut service. Used from the event-loop thread only.
class GlobalShortcut {
 public:
  using Handler = std::function<void(const Accelerator&, ShortcutState)>;
  virtual ~GlobalShortcut() = default;

  // The parser of this service (the settings accept what it accepts).
  virtual std::expected<Accelerator, std::string> parse(std::string_view text) const {
    return parse_accelerator(text);
  }
  virtual bool is_registered(const Accelerator& accel) const = 0;
  // Registers the accelerator; the error is the service's message (another program holds it,
  // or no shortcut service in this session).
  virtual std::expected<void, std::string> register_shortcut(const Accelerator& accel) = 0;
  virtual std::expected<void, std::string> unregister_shortcut(const Accelerator& accel) = 0;
  // The handler of every registered shortcut.
  virtual void set_handler(Handler handler) = 0;
};

// keybinder on an X11 display; GTK must be initialised. Returns the unavailable service when
// keybinder is missing or the display is not X11 (Wayland).
std::shared_ptr<GlobalShortcut> make_system_shortcuts();

// A service that parses but refuses every registration with `reason` (headless sessions).
std::shared_ptr<GlobalShortcut> make_unavailable_shortcuts(std::string reason);

}  // namespace sorvik::hotkey
