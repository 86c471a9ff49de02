// The sign-in commands of the NAS server and the sign-out they share with the network reset.
#include "remote/session.h"

#include <array>
#include <mutex>

#include <fmt/format.h>

namespace sorvik::remote {
namespace {

// An entry with only a name is required by the default in FieldSpec, so each member of both tables
// must be present. The order gives the indexes used by the two readers below.
constexpr std::array<FieldSpec, 4> kLoginFields = {{{"token"}, {"user"}, {"nas_ip"}, {"allowed_share_count"}}};
constexpr std::array<FieldSpec, 3> kWhoamiFields = {{{"user"}, {"nas_ip"}, {"allowed_share_count"}}};

}  // namespace

Result<LoginArgs> decode_login_args(const nlohmann::json& value) {
  const nlohmann::json* user = nullptr;
  const nlohmann::json* pass = nullptr;
  if (value.is_array()) {
    if (value.size() != 2) {
      return fail(AppError::msg(
          fmt::format("invalid args: invalid length {}, expected struct LoginArgs with 2 elements", value.size())));
    }
    user = &value[0];
    pass = &value[1];
  } else if (value.is_object()) {
    if (auto it = value.find("user"); it != value.end()) user = &*it;
    if (auto it = value.find("pass"); it != value.end()) pass = &*it;
  } else {
    return fail(AppError::msg("invalid args: expected struct LoginArgs"));
  }
  auto u = read_string(user, "user");
  if (!u) return fail(AppError::msg("invalid args: " + u.error()));
  auto p = read_string(pass, "pass");
  if (!p) return fail(AppError::msg("invalid args: " + p.error()));
  return LoginArgs{std::move(*u), std::move(*p)};
}

Read<LoginResp> read_login_resp(const Json& value) {
  auto f = read_record(value, "LoginResp", kLoginFields);
  if (!f) return std::unexpected(f.error());
  auto token = read_string((*f)[0], "token");
  if (!token) return std::unexpected(token.error());
  auto user = read_string((*f)[1], "user");
  if (!user) return std::unexpected(user.error());
  auto ip = read_string((*f)[2], "nas_ip");
  if (!ip) return std::unexpected(ip.error());
  auto count = read_u64((*f)[3], "allowed_share_count");
  if (!count) return std::unexpected(count.error());
  return LoginResp{std::move(*token), std::move(*user), std::move(*ip), *count};
}

// There is no token in this reply, so each index is one lower than in read_login_resp.
Read<WhoamiResp> read_whoami_resp(const Json& value) {
  auto f = read_record(value, "WhoamiResp", kWhoamiFields);
  if (!f) return std::unexpected(f.error());
  auto user = read_string((*f)[0], "user");
  if (!user) return std::unexpected(user.error());
  auto ip = read_string((*f)[1], "nas_ip");
  if (!ip) return std::unexpected(ip.error());
  auto count = read_u64((*f)[2], "allowed_share_count");
  if (!count) return std::unexpected(count.error());
  return WhoamiResp{std::move(*user), std::move(*ip), *count};
}

// The session token is part of this output, so whoever receives the object holds the session. The
// members keep the order written here.
nlohmann::ordered_json login_resp_json(const LoginResp& r) {
  return {{"token", r.token}, {"user", r.user}, {"nas_ip", r.nas_ip}, {"allowed_share_count", r.allowed_share_count}};
}

nlohmann::ordered_json whoami_resp_json(const WhoamiResp& r) {
  return {{"user", r.user}, {"nas_ip", r.nas_ip}, {"allowed_share_count", r.allowed_share_count}};
}

// A sign-in has no effect until the reply has been read in full. After a refusal or an unreadable
// reply the client keeps its earlier session, and the remembered paths stay.
Result<LoginResp> nas_login(const AppState& state, const LoginArgs& args) {
  // The client in force now; the request runs without the state's lock.
  const auto client = state.remote->get();
  if (!client) return fail(not_connected_error());
  const auto reply =
      client->send("POST", "/api/auth/login", Json{{"pass", args.pass}, {"user", args.user}}, reply_bound::sign_in());
  if (!succeeded(reply)) return fail(read_response_text(reply));
  auto body = reply_json(reply, reply_bound::sign_in());
  if (!body) return fail(body.error());
  auto resp = read_login_resp(*body);
  if (!resp) return fail(json_read_error(resp.error()));
  // Paths remembered up to now came from searches made before this sign-in, so they are dropped
  // before the new session is set.
  clear_remote_open_paths();
  // The session goes to the client that sent the request, even if a server mode change has put
  // another one in the slot meanwhile.
  client->set_session(resp->token);
  return std::move(*resp);
}

// None covers every case alike: no client, no session, a failed request or an unreadable reply.
// The session is not cleared here, so a passing network failure does not sign the user out.
std::optional<WhoamiResp> nas_whoami(const AppState& state) {
  const auto client = state.remote->get();
  if (!client || !client->session()) return std::nullopt;
  const auto reply = client->send("GET", "/api/auth/whoami", std::nullopt, reply_bound::sign_in());
  if (!succeeded(reply)) return std::nullopt;
  auto body = reply_json(reply, reply_bound::sign_in());
  if (!body) return std::nullopt;
  auto resp = read_whoami_resp(*body);
  if (!resp) return std::nullopt;
  return std::move(*resp);
}

// The token is not checked here; nas_whoami can show afterwards whether the server accepts it.
// Without a client the token is dropped.
void nas_restore_session(const AppState& state, std::string token) {
  if (const auto client = state.remote->get()) client->set_session(std::move(token));
}

// The request goes out while the client still holds its session, so the order matters. Its outcome
// is ignored: the session and the remembered paths are dropped even when the server cannot be
// reached. Without a session no request is sent, but the paths are cleared all the same.
void remote_logout(const RemoteClient& client) {
  if (client.session()) (void)client.send("POST", "/api/auth/logout");
  client.set_session(std::nullopt);
  clear_remote_open_paths();
}

void nas_logout(const AppState& state) {
  if (const auto client = state.remote->get()) remote_logout(*client);
}

}  // namespace sorvik::remote
