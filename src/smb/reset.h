// The reset of network connections: signs out of the NAS server, unmounts the shares this run
// connected, forgets this run's SMB sign-ins and removes every SMB password Sorvik remembered
// in the desktop's secret store.
#pragma once

#include <optional>

#include "core/app_state.h"
#include "core/errors.h"
#include "remote/client.h"

namespace sorvik::smb {

inline constexpr std::chrono::seconds kUnmountLimit{10};

// The blocking body; never fails and reports nothing of its single steps.
void reset_connections(const std::optional<remote::RemoteClient>& client);

// The command: copies the NAS client (the state's lock held only for that) and resets.
void reset_all_connections(const AppState& state);

}  // namespace sorvik::smb
