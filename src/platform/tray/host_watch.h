// Whether the session shows status-notifier icons: a StatusNotifierWatcher on the session bus
// that reports a registered host. Followed for as long as the watch lives, on the GLib main
// loop (the watcher appearing or going, hosts registering or leaving).
#pragma once

#include <atomic>

#include <gio/gio.h>

namespace sorvik::tray {

class HostWatch {
 public:
  HostWatch();
  ~HostWatch();
  HostWatch(const HostWatch&) = delete;
  HostWatch& operator=(const HostWatch&) = delete;

  // A host is registered as far as the last answer of the watcher says.
  bool host_registered() const { return registered_.load(); }

 private:
  static void on_appeared(GDBusConnection* c, const gchar* name, const gchar* owner, gpointer self);
  static void on_vanished(GDBusConnection* c, const gchar* name, gpointer self);
  static void on_signal(GDBusConnection* c, const gchar* sender, const gchar* path, const gchar* iface,
                        const gchar* member, GVariant* params, gpointer self);
  static void on_answer(GObject* source, GAsyncResult* result, gpointer self);
  void ask();
  void unsubscribe();

  GDBusConnection* bus_ = nullptr;
  GCancellable* cancel_ = nullptr;  // cancels questions in flight when the watch ends
  guint name_watch_ = 0;
  guint signal_sub_ = 0;
  std::atomic<bool> registered_{false};  // written on the main loop, read anywhere
};

}  // namespace sorvik::tray
