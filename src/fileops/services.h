// What file commands take from the application handle: the application state and the window
// services, looked up in the state store.
#pragma once

#include <memory>

#include "core/app_state.h"
#include "core/context.h"
#include "core/errors.h"
#include "core/window_services.h"

namespace sorvik::fileops {

// The registered application state, or the error of a command that ran before setup.
Result<std::shared_ptr<AppState>> app_state(const AppContext& ctx);

// The window services of the shell; nullptr when none are registered (no window at all).
std::shared_ptr<WindowServices> window_services(const AppContext& ctx);

}  // namespace sorvik::fileops
