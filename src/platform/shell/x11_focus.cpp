// The X input-focus query: the focus window, walked up to the root, compared with the toplevel.
#include "platform/shell/x11_focus.h"

#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif

namespace sorvik::shell {

std::optional<bool> x11_has_input_focus(GtkWidget* window) {
#ifdef GDK_WINDOWING_X11
  if (window == nullptr || !GDK_IS_X11_DISPLAY(gtk_widget_get_display(window))) return std::nullopt;
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (gdk_window == nullptr) return false;
  Display* dpy = GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(window));
  const ::Window own = GDK_WINDOW_XID(gdk_window);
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
#else
  (void)window;
  return std::nullopt;
#endif
}

}  // namespace sorvik::shell
