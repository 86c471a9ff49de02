// xdg-open through the spawn layer, and the file manager's D-Bus interface through GIO.
#include "platform/launcher/launcher.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <chrono>

#include <fmt/format.h>

#include "platform/spawn/spawn.h"

namespace sorvik::launcher {

namespace {

// How long the opener may take before it counts as having started its program; xdg-open
// waits for the program itself on desktops it does not know.
constexpr std::chrono::seconds kOpenerWait{5};
// In milliseconds; it bounds the method call alone, as getting the bus connection takes no
// timeout.
constexpr int kDbusTimeoutMs = 5000;

// xdg-open's exit codes.
std::string opener_failure(int code) {
  switch (code) {
    case 1: return "the opener refused its arguments";
    case 2: return "the file does not exist";
    case 3: return "a tool the opener needs is missing";
    case 4: return "no application could open it";
    default: return fmt::format("the opener failed with exit code {}", code);
  }
}

// Blocks the calling thread until the reply, an error or the timeout. The reply's content is
// dropped: its arrival alone counts as success.
bool file_manager_call(const char* method, const std::vector<std::string>& uris) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (error) g_error_free(error);
    return false;
  }
  GVariantBuilder items;
  // The full type "as" is given up front so that an empty `uris` still builds a valid empty array.
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  for (const auto& u : uris) g_variant_builder_add(&items, "s", u.c_str());
  // g_variant_new uses up the builder and the call takes over the floating parameters, so neither
  // is released here. `error` can be reused because a successful bus lookup leaves it null.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", method,
      g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kDbusTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    if (error) g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace

Status open_default(std::string_view target) {
  spawn::Options options;
  options.timeout = kOpenerWait;
  options.at_timeout = spawn::AtTimeout::LeaveRunning;
  auto run = spawn::run_program(kOpener, {std::string(target)}, options);
  if (!run) return fail(run.error());
  // A timeout is tested first, since an opener left running has no exit code to judge. An empty
  // exit code never equals 0, so a run ended by a signal passes both tests and reaches the last
  // return.
  if (run->timed_out || run->exit_code == 0) return {};
  if (run->exit_code) return fail(AppError::msg(fmt::format("{}: {}", kOpener, opener_failure(*run->exit_code))));
  return fail(AppError::msg(fmt::format("{} ended by signal {}", kOpener, run->signal)));
}

bool show_items(const std::vector<std::string>& uris) { return file_manager_call("ShowItems", uris); }
bool show_folders(const std::vector<std::string>& uris) { return file_manager_call("ShowFolders", uris); }
bool show_item_properties(const std::vector<std::string>& uris) {
  return file_manager_call("ShowItemProperties", uris);
}

std::vector<AppChoice> apps_for_file(const std::string& path, std::size_t limit) {
  std::vector<AppChoice> out;
  // With no data passed, the type is guessed from the name alone; the file is not opened and need
  // not exist.
  gchar* type = g_content_type_guess(path.c_str(), nullptr, 0, nullptr);
  if (type == nullptr) return out;
  // Keeps the first entry for each id: the default application usually turns up again among the
  // recommended ones. With a `limit` of 0 nothing is added.
  auto add = [&](GAppInfo* app) {
    if (app == nullptr || out.size() >= limit) return;
    const char* id = g_app_info_get_id(app);
    const char* name = g_app_info_get_name(app);
    if (id == nullptr || name == nullptr) return;
    for (const auto& known : out) {
      if (known.id == id) return;
    }
    out.push_back({id, name});
  };
  if (GAppInfo* def = g_app_info_get_default_for_type(type, FALSE)) {
    add(def);
    // Safe after add(), which copied the id and name into strings of its own.
    g_object_unref(def);
  }
  GList* all = g_app_info_get_recommended_for_type(type);
  for (GList* l = all; l != nullptr; l = l->next) add(G_APP_INFO(l->data));
  g_list_free_full(all, g_object_unref);
  g_free(type);
  return out;
}

Status open_with_app(const std::string& app_id, const std::vector<std::string>& paths) {
  GDesktopAppInfo* app = g_desktop_app_info_new(app_id.c_str());
  if (app == nullptr) return fail(AppError::msg(fmt::format("no application {}", app_id)));
  GList* files = nullptr;
  // Prepending from the last path to the first keeps the caller's order: for {a, b}, b goes in
  // first and a lands before it.
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) files = g_list_prepend(files, g_file_new_for_path(it->c_str()));
  GError* error = nullptr;
  const gboolean ok = g_app_info_launch(G_APP_INFO(app), files, nullptr, &error);
  g_list_free_full(files, g_object_unref);
  g_object_unref(app);
  if (ok) return {};
  // The message belongs to `error`, so it is copied before that is freed.
  std::string text = error ? error->message : "the application did not start";
  if (error) g_error_free(error);
  return fail(AppError::msg(std::move(text)));
}

}  // namespace sorvik::launcher
