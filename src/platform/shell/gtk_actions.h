// The GTK side of the window services: message and save dialogs, the clipboard's file list, a
// drag of files out of the window and a menu at a point of the page. Every function runs on
// the event-loop thread; the dialogs answer through a callback when they close.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/window_services.h"

namespace sorvik::shell::gtk_actions {

void show_message(const WindowServices::MessageDialog& dialog, std::function<void(std::optional<std::size_t>)> done);
void show_save(GtkWindow* parent, const WindowServices::SaveDialog& dialog,
               std::function<void(std::optional<std::string>)> done);
// Takes the clipboard with the file list; false when the clipboard cannot be taken.
bool set_clipboard_files(const std::vector<std::string>& uris);
// Starts dragging the files with the icon under the pointer; the drag's outcome is not reported.
Status begin_file_drag(const std::vector<std::string>& uris, GdkPixbuf* icon);
// Pops a menu up at (x, y) CSS pixels of the web view (scaled by its zoom level).
void popup_menu(GtkWidget* window, GtkWidget* view, double zoom, const std::vector<std::string>& labels, double x,
                double y, std::function<void(std::size_t)> chosen);

}  // namespace sorvik::shell::gtk_actions
