// Lookups of the application state and the window services.
#include "fileops/services.h"

namespace sorvik::fileops {

Result<std::shared_ptr<AppState>> app_state(const AppContext& ctx) {
  auto state = ctx.store ? ctx.store->get<AppState>() : nullptr;
  if (!state) return fail(AppError::msg("application state is not registered"));
  return state;
}

std::shared_ptr<WindowServices> window_services(const AppContext& ctx) {
  return ctx.store ? ctx.store->get<WindowServices>() : nullptr;
}

}  // namespace sorvik::fileops
