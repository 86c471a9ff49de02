// What file commands ask of the window system beyond the basic shell services: native message
// and save dialogs, the record of folders the user picked in the folder dialog, the clipboard's
// file list, dragging files out of the window and a menu at the pointer. The window shell
// provides it (registered in the state store at start); the headless shell answers dialogs and
// menus from the answers a test queued and records the clipboard and drags.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"

namespace sorvik {

class WindowServices {
 public:
  virtual ~WindowServices() = default;

  enum class MessageKind { Info, Warning, Error };
  struct MessageDialog {
    std::string title;
    std::string text;
    MessageKind kind = MessageKind::Info;
    std::vector<std::string> buttons;  // labels, first one the default; empty = a single "OK"
  };
  // Shows a message box without a parent window and waits for it: the index of the button
  // chosen, none when the box was closed otherwise. Never call it on the event-loop thread.
  virtual std::optional<std::size_t> message_dialog(const MessageDialog& dialog) = 0;

  struct SaveDialog {
    std::string title;
    std::string suggested_name;
    std::string filter_name;  // "CSV"
    std::string filter_ext;   // "csv", without the dot
    std::string folder;       // where it opens (an existing folder); empty: the toolkit's choice
  };
  // Asks for a file to save to and waits: its path, none when cancelled; an error when the
  // window system cannot show the dialog. Never call it on the event-loop thread.
  virtual Result<std::optional<std::string>> save_dialog(const SaveDialog& dialog) = 0;

  // Whether the folder dialog gave this exact path as the user's choice during this run.
  virtual bool folder_was_picked(std::string_view path) const = 0;

  // Puts a list of files (file: URIs, in order) on the clipboard as text/uri-list and
  // x-special/gnome-copied-files, owned by the main window. Waits until it is there.
  virtual Status set_clipboard_files(const std::vector<std::string>& uris) = 0;

  // Starts dragging files (file: URIs) out of the main window, offering only the copy action.
  // Runs on the event-loop thread; returns once the drag has begun (or failed to).
  virtual Status start_file_drag(const std::vector<std::string>& uris) = 0;

  // Shows a menu of labels at a point of the page (CSS pixels of the viewport) and calls
  // `chosen` on the event-loop thread with the index of the item picked; not at all when the
  // menu is dismissed. Returns once the menu is shown.
  virtual Status popup_menu(const std::vector<std::string>& labels, double x, double y,
                            std::function<void(std::size_t)> chosen) = 0;
};

}  // namespace sorvik
