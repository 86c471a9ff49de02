// Telling a window's focus changes caused by a keyboard grab from real ones on X11, where GTK
// reports both alike. Kept apart because the X headers' macros clash with our names.
#pragma once

#include <gtk/gtk.h>

namespace sorvik::shell {

// On an X11 display: before GTK handles each focus change of the realised toplevel `window`,
// *by_grab is set to whether a grab caused it (mode NotifyGrab or NotifyUngrab). Elsewhere
// (Wayland) nothing is watched and *by_grab stays false. `by_grab` must outlive the window.
void watch_grab_focus_changes(GtkWidget* window, bool* by_grab);

}  // namespace sorvik::shell
