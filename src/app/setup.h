// The setup sequence: runs once on the event-loop thread before any other event, while the
// window "main" exists hidden. It fixes the data folder, installs the panic report, opens the
// database, publishes the shared state, starts the background work, reads the user's settings,
// registers the hotkey, builds the tray icon and decides whether the window is shown.
#pragma once

#include "core/context.h"
#include "core/errors.h"

namespace sorvik {

// Expects a Desktop registered in the context's store. Fatal failures (data folder, database,
// threads) end the process with exit code 101; a tray that cannot be built is returned.
Status setup_app(const AppContext& ctx);

}  // namespace sorvik
