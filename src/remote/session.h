// The NAS sign-in session: sign-in, who-am-I, restoring a saved session token, sign-out, and
// remote_logout, which the network reset calls as well. The token lives in the client's
// session slot in memory only; the page keeps it in the desktop's secret store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/errors.h"
#include "remote/client.h"

namespace sorvik::remote {

struct LoginArgs {
  std::string user;
  std::string pass;
};

struct LoginResp {
  std::string token;
  std::string user;
  std::string nas_ip;
  std::uint64_t allowed_share_count = 0;
};

struct WhoamiResp {
  std::string user;
  std::string nas_ip;
  std::uint64_t allowed_share_count = 0;
};

Result<LoginArgs> decode_login_args(const nlohmann::json& value);
Read<LoginResp> read_login_resp(const Json& value);
Read<WhoamiResp> read_whoami_resp(const Json& value);
nlohmann::ordered_json login_resp_json(const LoginResp& r);
nlohmann::ordered_json whoami_resp_json(const WhoamiResp& r);

Result<LoginResp> nas_login(const AppState& state, const LoginArgs& args);
// None without a client, without a session, and on any failure.
std::optional<WhoamiResp> nas_whoami(const AppState& state);
void nas_restore_session(const AppState& state, std::string token);
// Signs out with a copy of the client; the state's lock is not held during the request.
void nas_logout(const AppState& state);

// Ends the client's session on the server (when one is held) and locally; never fails.
void remote_logout(const RemoteClient& client);

}  // namespace sorvik::remote
