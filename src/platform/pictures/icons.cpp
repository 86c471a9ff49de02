// Icon lookup through GtkIconTheme. The theme object is ours alone and used under a mutex, so
// lookups may run on any thread and need no display.
#include "platform/pictures/icons.h"

#include <gtk/gtk.h>

#include <mutex>
#include <string>

#include "platform/pictures/pixbuf.h"

namespace sorvik::pictures {

namespace {

// Guards ICON_THEME, which GTK does not make thread-safe.
std::mutex icon_theme_mu;
GtkIconTheme* ICON_THEME = nullptr;

// The icon theme the desktop chose (GNOME's setting when installed), else Adwaita.
std::string desktop_icon_theme_name() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE) : nullptr;
  std::string name = "Adwaita";
  if (schema != nullptr) {
    if (g_settings_schema_has_key(schema, "icon-theme")) {
      GSettings* settings = g_settings_new("org.gnome.desktop.interface");
      gchar* v = g_settings_get_string(settings, "icon-theme");
      if (v && *v) name = v;
      g_free(v);
      g_object_unref(settings);
    }
    g_settings_schema_unref(schema);
  }
  return name;
}

GtkIconTheme* icon_theme() {
  if (ICON_THEME == nullptr) {
    ICON_THEME = gtk_icon_theme_new();
    gtk_icon_theme_set_custom_theme(ICON_THEME, desktop_icon_theme_name().c_str());
  }
  return ICON_THEME;
}

}  // namespace

Result<RgbaImage> type_icon(std::string_view ext, bool is_dir, int size) {
  std::string content_type;
  if (is_dir) {
    content_type = "inode/directory";
  } else {
    const std::string name = "x." + std::string(ext);
    gchar* guessed = g_content_type_guess(name.c_str(), nullptr, 0, nullptr);
    content_type = guessed ? guessed : "application/octet-stream";
    g_free(guessed);
  }
  GIcon* gicon = g_content_type_get_icon(content_type.c_str());
  if (gicon == nullptr) return fail(AppError::msg("icon: no icon for " + content_type));
  GdkPixbuf* pixbuf = nullptr;
  std::string error_text;
  {
    std::lock_guard lock(icon_theme_mu);
    GtkIconInfo* info = gtk_icon_theme_lookup_by_gicon(icon_theme(), gicon, size, GTK_ICON_LOOKUP_FORCE_SIZE);
    if (info == nullptr) {
      // The generic icon when the theme has nothing for this type.
      info = gtk_icon_theme_lookup_icon(icon_theme(), is_dir ? "folder" : "text-x-generic", size,
                                        GTK_ICON_LOOKUP_FORCE_SIZE);
    }
    if (info != nullptr) {
      GError* error = nullptr;
      pixbuf = gtk_icon_info_load_icon(info, &error);
      if (error) {
        error_text = error->message;
        g_error_free(error);
      }
      g_object_unref(info);
    }
  }
  g_object_unref(gicon);
  if (pixbuf == nullptr) {
    return fail(AppError::msg("icon: " + (error_text.empty() ? "no icon for " + content_type : error_text)));
  }
  auto image = fitted_rgba(pixbuf, size);
  g_object_unref(pixbuf);
  if (!image) return fail(AppError::msg("icon: " + image.error().text()));
  return image;
}

}  // namespace sorvik::pictures
