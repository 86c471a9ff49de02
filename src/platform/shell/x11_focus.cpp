// The X event filter that marks focus changes caused by grabs, in both forms GDK may receive
// them: core FocusIn/FocusOut events and XInput2 XI_FocusIn/XI_FocusOut events.
#include "platform/shell/x11_focus.h"

#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>
#endif

namespace sorvik::shell {
namespace {

#ifdef GDK_WINDOWING_X11
bool grab_mode(int mode) {
  return mode == XINotifyGrab || mode == XINotifyUngrab || mode == XINotifyPassiveGrab ||
         mode == XINotifyPassiveUngrab;
}

GdkFilterReturn mark_grab_focus(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  const auto* xe = static_cast<const XEvent*>(xevent);
  auto* by_grab = static_cast<bool*>(data);
  if (xe->type == FocusIn || xe->type == FocusOut) {
    *by_grab = xe->xfocus.mode == NotifyGrab || xe->xfocus.mode == NotifyUngrab;
    return GDK_FILTER_CONTINUE;
  }
  // GDK has fetched the cookie's data before any filter runs.
  if (xe->type != GenericEvent || xe->xcookie.data == nullptr) return GDK_FILTER_CONTINUE;
  if (xe->xcookie.evtype != XI_FocusIn && xe->xcookie.evtype != XI_FocusOut) return GDK_FILTER_CONTINUE;
  *by_grab = grab_mode(static_cast<const XIFocusInEvent*>(xe->xcookie.data)->mode);
  return GDK_FILTER_CONTINUE;
}
#endif

}  // namespace

void watch_grab_focus_changes(GtkWidget* window, bool* by_grab) {
  *by_grab = false;
#ifdef GDK_WINDOWING_X11
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (gdk_window == nullptr || !GDK_IS_X11_DISPLAY(gtk_widget_get_display(window))) return;
  gdk_window_add_filter(gdk_window, &mark_grab_focus, by_grab);
#else
  (void)window;
#endif
}

}  // namespace sorvik::shell
