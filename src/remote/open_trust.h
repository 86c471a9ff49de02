// What the NAS side vouches for, for the open guard: a share address that a remote search
// returned, or any address on a share of the NAS server, while the user is signed in to it.
// Extra hosts named by the server (its federate hosts, from a reply nobody authenticated) count
// only while that same server's client is signed in, and only for the client that received them.
#pragma once

#include <string_view>

#include "core/app_state.h"

namespace sorvik::remote {

// True when `path` is a share address ("//host/share/...") without ".." that the active NAS
// client vouches for: remembered from a remote search, or on a share (not ending in "$") of
// the server's host or of one of its federate hosts. False without an active client.
bool remote_path_trusted(const AppState& state, std::string_view path);

}  // namespace sorvik::remote
