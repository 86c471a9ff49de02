// The reset of network connections: signs out of the NAS server, unmounts the shares this run
// connected, forgets this run's SMB sign-ins and removes the remembered passwords of the
// servers involved (those of the current connections and of this run's sign-ins).
#pragma once

#include <optional>

#include "core/app_state.h"
#include "core/errors.h"
#include "core/runtime.h"
#include "remote/client.h"

namespace sorvik::smb {

inline constexpr std::chrono::seconds kUnmountLimit{10};

// The blocking body; never fails and reports nothing of its single steps.
void reset_connections(const std::optional<remote::RemoteClient>& client);

// The command: copies the NAS client and resets on the blocking pool.
Status reset_all_connections(const AppState& state, Runtime& runtime);

}  // namespace sorvik::smb
