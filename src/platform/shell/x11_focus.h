// Whether a window holds the keyboard focus, asked of the X server itself. GTK's own focus
// state follows focus events, which a keyboard grab disturbs: the global hotkey's passive grab
// sends the window a focus-out as the key goes down, and a window shown during that grab only
// hears of its focus when the grab ends. The server's input focus is not moved by a grab.
// Kept apart because the X headers' macros clash with our names.
#pragma once

#include <optional>

#include <gtk/gtk.h>

namespace sorvik::shell {

// On an X11 display: whether the server's input focus is the realised toplevel `window` or a
// window inside it. nullopt elsewhere (Wayland), where GTK's focus events are to be trusted.
// Event-loop thread only.
std::optional<bool> x11_has_input_focus(GtkWidget* window);

}  // namespace sorvik::shell
