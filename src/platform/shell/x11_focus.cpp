// The X input-focus query: the focus window, walked up to the root, compared with the toplevel.
#include "platform/shell/x11_focus.h"

#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif

namespace sorvik::shell {

#ifdef GDK_WINDOWING_X11
namespace {

// Walks from the focus window up to the root. Every window on the way may belong to another
// client and be destroyed while we ask (a window manager's frame when our window is hidden, a
// short-lived popup that took the focus): the caller traps the errors, and a failed query ends
// the walk with "not ours".
bool focus_is_inside(Display* dpy, ::Window own) {
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(dpy, &focus, &revert);
  // The focus may sit on a window inside the toplevel (GDK gives toplevels a focus child).
  for (int depth = 0; focus != None && focus != PointerRoot && depth < 32; ++depth) {
    if (focus == own) return true;
    ::Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, focus, &root, &parent, &kids, &n)) return false;
    if (kids) XFree(kids);
    if (parent == root || parent == None) return false;
    focus = parent;
  }
  return false;
}

}  // namespace
#endif

std::optional<bool> x11_has_input_focus(GtkWidget* window) {
#ifdef GDK_WINDOWING_X11
  if (window == nullptr || !GDK_IS_X11_DISPLAY(gtk_widget_get_display(window))) return std::nullopt;
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (gdk_window == nullptr) return false;
  GdkDisplay* display = gtk_widget_get_display(window);
  // An untrapped X error ends the whole program (GDK's default handler exits with status 1).
  gdk_x11_display_error_trap_push(display);
  const bool inside = focus_is_inside(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(gdk_window));
  const bool failed = gdk_x11_display_error_trap_pop(display) != 0;
  return inside && !failed;
#else
  (void)window;
  return std::nullopt;
#endif
}

}  // namespace sorvik::shell
