// The AppIndicator tray icon.
#include "platform/tray/tray.h"

#include <memory>

#include <gtk/gtk.h>

#ifdef SORVIK_HAVE_APPINDICATOR
// The library's header uses deprecated GLib macros.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <libayatana-appindicator/app-indicator.h>
#pragma GCC diagnostic pop

#include "platform/tray/host_watch.h"
#endif

namespace sorvik::tray {

#ifdef SORVIK_HAVE_APPINDICATOR
namespace {

// Puts an icon with a menu in the desktop's tray through the AppIndicator library.
// create_indicator builds the object and runs init, which makes the indicator before handing it
// the first menu; set_menu can later replace that menu as a whole. A click comes back through
// on_activate, which passes the chosen item's id to the on_menu callback in options_.
class IndicatorTray final : public TrayIcon {
 public:
  explicit IndicatorTray(TrayOptions options) : options_(std::move(options)) {}
  ~IndicatorTray() override {
    if (indicator_ != nullptr) g_object_unref(indicator_);
  }

  Status init() {
    indicator_ = app_indicator_new(options_.id.c_str(), "system-search",
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (indicator_ == nullptr) return fail(AppError::shell("the tray icon could not be created"));
    app_indicator_set_title(indicator_, options_.tooltip.c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return set_menu(options_.menu);
  }

  const std::string& id() const override { return options_.id; }
  // False just after creation, even with a host present: the watcher's answer arrives later, on
  // the main loop.
  bool shown() const override { return hosts_.host_registered(); }

  Status set_menu(const std::vector<MenuItem>& items) override {
    GtkWidget* menu = gtk_menu_new();
    if (menu == nullptr) return fail(AppError::shell("the tray menu could not be created"));
    GtkWidget* first = nullptr;
    for (const auto& item : items) {
      GtkWidget* w = gtk_menu_item_new_with_label(item.text.c_str());
      if (w == nullptr) {
        // A new widget's reference is floating; sinking it first makes it ours, so the unref
        // releases the menu with the items already appended.
        g_object_ref_sink(menu);
        g_object_unref(menu);
        return fail(AppError::shell("a tray menu item could not be created"));
      }
      // The widget owns this copy of the id and frees it at its end, so `items` need not outlive
      // the call.
      g_object_set_data_full(G_OBJECT(w), "sorvik-item-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(w, "activate", G_CALLBACK(&IndicatorTray::on_activate), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
      gtk_widget_show(w);
      if (first == nullptr) first = w;
    }
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    // A middle click on the icon acts as the first item; an empty list sets no target.
    if (first != nullptr) app_indicator_set_secondary_activate_target(indicator_, first);
    return {};
  }

 private:
  static void on_activate(GtkMenuItem* item, gpointer self) {
    auto* tray = static_cast<IndicatorTray*>(self);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "sorvik-item-id"));
    if (id != nullptr && tray->options_.on_menu) tray->options_.on_menu(id);
  }

  TrayOptions options_;
  AppIndicator* indicator_ = nullptr;
  HostWatch hosts_;
};

}  // namespace

Result<std::shared_ptr<TrayIcon>> create_indicator(TrayOptions options) {
  // Without a display GTK cannot make widgets, so this comes before any are created.
  if (gdk_display_get_default() == nullptr) {
    return fail(AppError::shell("the tray icon needs a display"));
  }
  auto tray = std::make_shared<IndicatorTray>(std::move(options));
  // On failure the last shared_ptr goes here, and the destructor releases an indicator already
  // made.
  if (auto ok = tray->init(); !ok) return fail(ok.error());
  return std::shared_ptr<TrayIcon>(std::move(tray));
}

#else

Result<std::shared_ptr<TrayIcon>> create_indicator(TrayOptions) {
  return fail(AppError::shell("tray icons are not available in this build"));
}

#endif

}  // namespace sorvik::tray
