// Server mode: set_remote_mode builds a client for the page's address and token, checks the
// server (health request and token probe) and stores it in the application state;
// get_remote_mode reports the stored client with a fresh check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/errors.h"
#include "remote/client.h"

namespace sorvik::remote {

struct SetRemoteArgs {
  std::optional<std::string> url;
  std::optional<std::string> token;
};

struct HealthResp {
  std::string status;
  std::string version;
  std::int64_t indexed_count = 0;
  std::optional<std::string> auth_mode;
  std::vector<std::string> federate_hosts;
};

struct RemoteStatus {
  bool enabled = false;
  std::optional<std::string> url;
  std::optional<std::int64_t> indexed_count;
  std::optional<std::string> server_version;
  bool operator==(const RemoteStatus&) const = default;
};

// Decodes the command argument "args" (an object or an array of exactly two values).
Result<SetRemoteArgs> decode_set_remote_args(const nlohmann::json& value);
Read<HealthResp> read_health(const Json& value);
nlohmann::ordered_json remote_status_json(const RemoteStatus& status);

// GET /api/health, then the token probe when an API token is set and the server's sign-in
// scheme is absent or "token"; updates the client's authenticated flag and federate hosts.
Result<HealthResp> remote_check(const RemoteClient& client);

// The commands. Settings are the HTTP client's time-outs (tests shorten them).
Result<RemoteStatus> set_remote_mode(AppState& state, const SetRemoteArgs& args, const HttpSettings& settings = {});
Result<RemoteStatus> get_remote_mode(const AppState& state);

}  // namespace sorvik::remote
