// Closing: the window's close request only hides the window while the application stays in the
// tray; otherwise, and on "quit", the close sequence runs once per process: hide at once, then
// on a blocking thread stop the watchers, save changed name stores, checkpoint the database and
// ask the shell to exit with code 0. The process ends within CLOSE_BOUND of the request
// whatever it waits for (a thread stuck in a mount that does not answer, say): at the bound it
// lets go of its instance socket and data folder's lock and exits with code 0.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/app_state.h"
#include "core/context.h"

namespace sorvik {

// How long the close sequence may take before the process ends without waiting further. Saving
// the name stores is the long step (their files are replaced whole, so a cut save loses only
// the last changes, which the re-scan at the next start finds again).
inline constexpr std::chrono::seconds CLOSE_BOUND{20};
// How long the close waits for the watchers to stop before it saves the name stores without them.
inline constexpr std::chrono::seconds WATCHERS_STOP_BOUND{5};

// The close request of the window "main". Returns true: the close is always prevented.
bool on_main_window_event(const AppContext& ctx);

// Starts the close sequence unless it already ran (CLOSING).
void begin_close(const AppContext& ctx);

// The clean-up of the close sequence, ending with the shell's exit(0).
void close_cleanup(const std::shared_ptr<ShellServices>& shell, const std::shared_ptr<db::Db>& db,
                   const std::shared_ptr<WatcherMap>& watchers,
                   const std::optional<std::filesystem::path>& data_dir);

// A request to end the event loop. Returns true to prevent it: a request without a code before
// the close sequence runs the close sequence instead.
bool on_run_event(const AppContext& ctx, std::optional<int> exit_code);

}  // namespace sorvik
