// The dispatcher's handlers of the NAS server and SMB share commands and of the two NAS token
// commands: they decode the arguments, call the remote and smb modules and turn their results
// into replies. Included only by the command table, which runs every one of them that waits on
// the network, a tool or the secret store as a job on the blocking pool.
#pragma once

#include <optional>
#include <string>

#include "app/commands.h"
#include "remote/admin_stats.h"
#include "remote/server_mode.h"
#include "remote/session.h"
#include "remote/tokens.h"
#include "smb/connections.h"
#include "smb/reset.h"
#include "smb/shares.h"
#include "smb/sign_in.h"

namespace sorvik::args {

// Lets a handler take the whole "args" object as one typed value. Only the text of a refusal is
// kept, as in the decoder for LoginArgs below, because the decoder's error is a string.
template <>
struct Decoder<remote::SetRemoteArgs> {
  static Decoded<remote::SetRemoteArgs> decode(const Json& v) {
    auto a = remote::decode_set_remote_args(v);
    if (!a) return std::unexpected(a.error().text());
    return std::move(*a);
  }
};

template <>
struct Decoder<remote::LoginArgs> {
  static Decoded<remote::LoginArgs> decode(const Json& v) {
    auto a = remote::decode_login_args(v);
    if (!a) return std::unexpected(a.error().text());
    return std::move(*a);
  }
};

}  // namespace sorvik::args

namespace sorvik::network_handlers {

// The lambda spells out its return type because its branches yield different types, an unexpected
// error and a JSON value, which deduction would reject. Passing s.error() through fail keeps the
// error's kind, which the dispatcher sends along with the text.
inline Result<ReplyValue> set_remote_mode(const Call& c) {
  return with_args<StateRef, remote::SetRemoteArgs>(c, {"state", "args"},
                                                    [](StateRef state, remote::SetRemoteArgs a) -> Result<ReplyValue> {
                                                      auto s = remote::set_remote_mode(*state, a);
                                                      if (!s) return fail(s.error());
                                                      return remote::remote_status_json(*s);
                                                    });
}

// Replies through the same remote_status_json as set_remote_mode, so a change to that form reaches
// both commands.
inline Result<ReplyValue> get_remote_mode(const Call& c) {
  return with_args<StateRef>(c, {"state"}, [](StateRef state) -> Result<ReplyValue> {
    auto s = remote::get_remote_mode(*state);
    if (!s) return fail(s.error());
    return remote::remote_status_json(*s);
  });
}

inline Result<ReplyValue> nas_login(const Call& c) {
  return with_args<StateRef, remote::LoginArgs>(c, {"state", "args"},
                                                [](StateRef state, remote::LoginArgs a) -> Result<ReplyValue> {
                                                  auto r = remote::nas_login(*state, a);
                                                  if (!r) return fail(r.error());
                                                  return remote::login_resp_json(*r);
                                                });
}

// An empty result is answered as a successful null and not as a failure, so the page cannot learn
// the reason from this reply. nas_admin_stats below passes its error on instead.
inline Result<ReplyValue> nas_whoami(const Call& c) {
  return with_args<StateRef>(c, {"state"}, [](StateRef state) -> Result<ReplyValue> {
    auto r = remote::nas_whoami(*state);
    return r ? remote::whoami_resp_json(*r) : ReplyValue(nullptr);
  });
}

inline Result<ReplyValue> nas_admin_stats(const Call& c) {
  return with_args<StateRef>(c, {"state"}, [](StateRef state) -> Result<ReplyValue> {
    auto r = remote::nas_admin_stats(*state);
    if (!r) return fail(r.error());
    return remote::admin_stats_json(*r);
  });
}

inline Result<ReplyValue> nas_logout(const Call& c) {
  return with_args<StateRef>(c, {"state"}, [](StateRef state) {
    remote::nas_logout(*state);
    return Status{};
  });
}

// The empty success says only that the call returned; it is no sign that the server accepted the
// token.
inline Result<ReplyValue> nas_restore_session(const Call& c) {
  return with_args<StateRef, std::string>(c, {"state", "token"}, [](StateRef state, std::string token) {
    remote::nas_restore_session(*state, std::move(token));
    return Status{};
  });
}

// The result has two layers: the outer one may hold an error, the inner one may hold no token. The
// first becomes a failed command, the second a null reply, so the page can tell a failed lookup
// from an absent token.
inline Result<ReplyValue> nas_token_get(const Call& c) {
  return with_args<std::string>(c, {"name"}, [](std::string name) -> Result<ReplyValue> {
    auto token = remote::nas_token_get(name);
    if (!token) return fail(token.error());
    return *token ? ReplyValue(**token) : ReplyValue(nullptr);
  });
}

// An absent value goes on as nullopt, which is distinct from an empty string; nas_token_set
// decides what each means.
inline Result<ReplyValue> nas_token_set(const Call& c) {
  return with_args<std::string, std::optional<std::string>>(
      c, {"name", "value"},
      [](std::string name, std::optional<std::string> value) { return remote::nas_token_set(name, value); });
}

inline Result<ReplyValue> connect_smb(const Call& c) {
  return with_args<std::string>(c, {"url"}, [](std::string url) { return smb::connect_share(url); });
}

// Three strings and two flags stand side by side, so swapping user with pass, or remember with
// force, compiles without complaint. The types, the names and the parameters have to keep one
// order.
inline Result<ReplyValue> smb_authenticate(const Call& c) {
  return with_args<std::string, std::string, std::string, bool, bool>(
      c, {"host", "user", "pass", "remember", "force"},
      [](std::string host, std::string user, std::string pass, bool remember, bool force) {
        return smb::smb_authenticate(host, user, pass, remember, force);
      });
}

inline Result<ReplyValue> browse_smb(const Call& c) {
  return with_args<std::string>(c, {"host"}, [](std::string host) -> Result<ReplyValue> {
    auto shares = smb::browse_smb(host);
    if (!shares) return fail(shares.error());
    // Starts as an array because a default ReplyValue is null: an empty share list then replies []
    // and not null.
    ReplyValue out = ReplyValue::array();
    for (const auto& s : *shares) out.push_back(smb::share_access_json(s));
    return out;
  });
}

inline Result<ReplyValue> list_network_mounts(const Call& c) {
  return with_args<>(c, {}, []() -> Result<ReplyValue> {
    // With no connections the loop adds nothing and the page still gets [], a list it can walk
    // without a null check.
    ReplyValue out = ReplyValue::array();
    for (const auto& m : smb::list_net_connections()) out.push_back(smb::net_connection_json(m));
    return out;
  });
}

// Replies with success once reset_all_connections returns, with no word on what was reset.
inline Result<ReplyValue> reset_all_connections(const Call& c) {
  return with_args<StateRef>(c, {"state"}, [](StateRef state) {
    smb::reset_all_connections(*state);
    return Status{};
  });
}

}  // namespace sorvik::network_handlers
