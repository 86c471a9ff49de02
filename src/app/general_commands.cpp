// Small general commands and opening things with the desktop's default handler.
#include "app/general_commands.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "app/desktop.h"
#include "core/language.h"
#include "platform/privileges/privileges.h"

namespace sorvik {

namespace fs = std::filesystem;

namespace {

AppError os_error(int err) { return AppError::msg(fmt::format("{} (os error {})", std::strerror(err), err)); }

AppError gio_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return AppError::msg(std::move(text));
}

struct GFree {
  void operator()(gchar* p) const { g_free(p); }
};

bool looks_like_url(std::string_view target) {
  auto colon = target.find(':');
  if (colon == std::string_view::npos || colon < 2) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(target[i]);
    if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) return false;
  }
  return true;
}

// Asks the file manager to show the folder (org.freedesktop.FileManager1.ShowItems).
bool show_in_file_manager(const std::string& uri) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (error) g_error_free(error);
    return false;
  }
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri.c_str());
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000,
      nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    if (error) g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace

bool is_elevated_command() { return privileges::is_elevated(); }

void show_on_next_start(const AppContext& ctx) {
  auto dir = data_dir_of(ctx);
  if (!dir) return;
  const fs::path marker = *dir / std::string(SHOW_NEXT_START_FILE);
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd >= 0) ::close(fd);
}

Status open_donate() { return open_with_shell(DONATE_PAGE_URL); }
Status open_website() { return open_with_shell(WEBSITE_URL); }

Status open_with_shell(std::string_view target) {
  const std::string text(target);
  std::string uri;
  if (looks_like_url(target)) {
    uri = text;
  } else {
    struct stat st {};
    if (::stat(text.c_str(), &st) != 0) return fail(os_error(errno));
    std::error_code ec;
    const fs::path absolute = fs::absolute(text, ec);
    if (ec) return fail(os_error(ec.value()));
    std::unique_ptr<gchar, GFree> u(g_filename_to_uri(absolute.c_str(), nullptr, nullptr));
    if (!u) return fail(os_error(EINVAL));
    uri = u.get();
    struct stat lst {};
    const bool folder = S_ISDIR(st.st_mode) && ::lstat(text.c_str(), &lst) == 0 && !S_ISLNK(lst.st_mode);
    if (folder && show_in_file_manager(uri)) return {};
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return fail(gio_error(error));
  return {};
}

void set_language(const AppContext& ctx, bool en, const std::optional<std::string>& lang) {
  std::string_view code = lang ? std::string_view(*lang) : (en ? "en" : "ko");
  std::uint8_t value = language_from_code(code);
  std::uint8_t old = exchange_ui_language(value);
  if (old != value && ctx.on_language_changed) ctx.on_language_changed();
  if (ctx.data_dir) write_language_file(*ctx.data_dir, value);
}

}  // namespace sorvik
