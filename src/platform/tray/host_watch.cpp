// The status-notifier host watch on the session bus.
#include "platform/tray/host_watch.h"

namespace sorvik::tray {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";

}  // namespace

HostWatch::HostWatch() {
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus_ == nullptr) return;  // no session bus: nothing can show the icon
  cancel_ = g_cancellable_new();
  name_watch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               &HostWatch::on_appeared, &HostWatch::on_vanished, this, nullptr);
}

HostWatch::~HostWatch() {
  if (cancel_ != nullptr) {
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
  }
  if (name_watch_ != 0) g_bus_unwatch_name(name_watch_);
  unsubscribe();
  if (bus_ != nullptr) g_object_unref(bus_);
}

void HostWatch::unsubscribe() {
  if (signal_sub_ != 0 && bus_ != nullptr) g_dbus_connection_signal_unsubscribe(bus_, signal_sub_);
  signal_sub_ = 0;
}

// Every signal of the watcher object (host registered or unregistered, properties changed)
// may change the answer: ask again rather than trusting each watcher to send all of them.
void HostWatch::on_appeared(GDBusConnection* c, const gchar*, const gchar* owner, gpointer data) {
  auto* self = static_cast<HostWatch*>(data);
  self->unsubscribe();
  self->signal_sub_ =
      g_dbus_connection_signal_subscribe(c, owner, nullptr, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                         &HostWatch::on_signal, self, nullptr);
  self->ask();
}

void HostWatch::on_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto* self = static_cast<HostWatch*>(data);
  self->unsubscribe();
  self->registered_ = false;
}

void HostWatch::on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                          gpointer data) {
  static_cast<HostWatch*>(data)->ask();
}

void HostWatch::ask() {
  g_dbus_connection_call(bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, cancel_, &HostWatch::on_answer, this);
}

void HostWatch::on_answer(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply == nullptr) {
    // A cancelled question belongs to a watch that has ended: `data` is gone.
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(error);
    if (!cancelled) static_cast<HostWatch*>(data)->registered_ = false;
    return;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  static_cast<HostWatch*>(data)->registered_ = registered;
}

}  // namespace sorvik::tray
