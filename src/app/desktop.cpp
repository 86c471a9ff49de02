// Lookups of the desktop services and the data folder from the application handle.
#include "app/desktop.h"

#include "core/process.h"

namespace sorvik {

std::shared_ptr<Desktop> desktop_of(const AppContext& ctx) {
  return ctx.store ? ctx.store->get<Desktop>() : nullptr;
}

std::optional<std::filesystem::path> data_dir_of(const AppContext& ctx) {
  if (ctx.data_dir) return ctx.data_dir;
  return APP_DATA_DIR.get();
}

}  // namespace sorvik
