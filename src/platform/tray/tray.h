// The tray icon: an icon in the panel's notification area with a menu of plain items. Built and
// used on the GTK event-loop thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.h"

namespace sorvik::tray {

struct MenuItem {
  std::string id;
  std::string text;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

// An event of the icon itself (not of its menu).
struct IconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

struct TrayOptions {
  std::string id;
  std::string tooltip;
  std::vector<MenuItem> menu;
  bool menu_on_left_click = false;
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(const IconEvent&)> on_icon;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual const std::string& id() const = 0;
  // Replaces the whole menu.
  virtual Status set_menu(const std::vector<MenuItem>& items) = 0;
  // Whether a panel shows the icon now. A status-notifier icon is only seen where the session
  // runs a host for it (a plain window-manager session, or GNOME without the indicator
  // extension, has none): without one, a hidden window could not be brought back from here.
  virtual bool shown() const = 0;
};

// The tray icon of the desktop session (an AppIndicator / StatusNotifier item). Panels of that
// protocol open the menu on a click and report no button events; a middle click activates the
// first menu item. shown() follows the session bus: the StatusNotifierWatcher's
// IsStatusNotifierHostRegistered, false while there is no watcher or no session bus. Requires
// GTK to be initialised; the answer is kept current by the GLib main loop.
Result<std::shared_ptr<TrayIcon>> create_indicator(TrayOptions options);

}  // namespace sorvik::tray
