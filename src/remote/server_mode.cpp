// set_remote_mode, get_remote_mode and the server check behind both.
#include "remote/server_mode.h"

#include <array>
#include <mutex>

#include <fmt/format.h>

#include "core/language.h"
#include "text/text.h"

namespace sorvik::remote {
namespace {

// read_health takes the values by index in this order. The two optional members stand last, so an
// array of three values is enough.
constexpr std::array<FieldSpec, 5> kHealthFields = {{
    {"status", true},
    {"version", true},
    {"indexed_count", true},
    {"auth_mode", false},
    {"federate_hosts", false},
}};

// Only null becomes none. An empty string stays a present text, which is why set_remote_mode tests
// for a blank address itself.
Result<std::optional<std::string>> optional_text(const nlohmann::json& v, std::string_view field) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string())
    return fail(AppError::msg(fmt::format("invalid args: field `{}`: expected a string or null", field)));
  return std::optional<std::string>(v.get<std::string>());
}

// A null `health` stands for a failed check: the status still says enabled and names the address,
// but count and version stay empty.
RemoteStatus status_of(const RemoteClient& client, const HealthResp* health) {
  RemoteStatus s{true, client.base_url(), std::nullopt, std::nullopt};
  if (health != nullptr) {
    s.indexed_count = health->indexed_count;
    s.server_version = health->version;
  }
  return s;
}

// The token probe: a search the server answers only for an accepted token.
HttpOutcome send_token_probe(const RemoteClient& client) {
  return client.send("POST", "/api/search", Json{{"limit", 0}, {"query", "__ping_auth__"}}, reply_bound::unread());
}

// Stores the client of change number `change` (none switches server mode off), unless a change
// started later is already in force.
bool store_client(RemoteSlot& slot, std::uint64_t change, std::shared_ptr<RemoteClient> client) {
  // The lock covers the comparison, the store and the clearing, so two changes cannot mix. If
  // change 6 is stored while change 5 still waits for its server, 5 finds applied at 6 and returns
  // false, and the client of 6 stays. If 5 finishes first, both are stored in turn.
  std::unique_lock lock(slot.mu);
  if (change < slot.applied) return false;
  slot.applied = change;
  slot.client = std::move(client);
  clear_remote_open_paths();  // paths of the client that was in force until now
  return true;
}

AppError superseded_error() {
  return AppError::msg3("그 사이에 다른 서버 모드 변경이 적용되었습니다",
                        "Another server mode change took effect meanwhile",
                        "その間に別のサーバーモードの変更が適用されました");
}

}  // namespace

// A missing member and an explicit null read alike, because both pointers start at null_value. The
// array form is stricter: {"url":"x"} is accepted with no token, but ["x"] is refused for its
// length.
Result<SetRemoteArgs> decode_set_remote_args(const nlohmann::json& value) {
  SetRemoteArgs out;
  const nlohmann::json null_value;
  const nlohmann::json* url = &null_value;
  const nlohmann::json* token = &null_value;
  if (value.is_array()) {
    if (value.size() != 2) {
      return fail(AppError::msg(
          fmt::format("invalid args: invalid length {}, expected struct SetRemoteArgs with 2 elements", value.size())));
    }
    url = &value[0];
    token = &value[1];
  } else if (value.is_object()) {
    if (auto it = value.find("url"); it != value.end()) url = &*it;
    if (auto it = value.find("token"); it != value.end()) token = &*it;
  } else {
    return fail(AppError::msg("invalid args: expected struct SetRemoteArgs"));
  }
  auto u = optional_text(*url, "url");
  if (!u) return fail(u.error());
  auto t = optional_text(*token, "token");
  if (!t) return fail(t.error());
  out.url = std::move(*u);
  out.token = std::move(*t);
  return out;
}

Read<HealthResp> read_health(const Json& value) {
  auto f = read_record(value, "HealthResp", kHealthFields);
  if (!f) return std::unexpected(f.error());
  HealthResp h;
  auto status = read_string((*f)[0], "status");
  if (!status) return std::unexpected(status.error());
  auto version = read_string((*f)[1], "version");
  if (!version) return std::unexpected(version.error());
  auto count = read_i64((*f)[2], "indexed_count");
  if (!count) return std::unexpected(count.error());
  h.status = std::move(*status);
  h.version = std::move(*version);
  h.indexed_count = *count;
  // A null auth_mode counts as absent, and remote_check then treats the server as one that may
  // take an API token.
  if (const Json* mode = (*f)[3]; mode != nullptr && !mode->is_null()) {
    auto m = read_string(mode, "auth_mode");
    if (!m) return std::unexpected(m.error());
    h.auth_mode = std::move(*m);
  }
  if (const Json* hosts = (*f)[4]; hosts != nullptr) {
    auto list = read_strings(hosts, "federate_hosts");
    if (!list) return std::unexpected(list.error());
    // A list that is too long, or one name that is too long, refuses the whole health reply
    // instead of being cut. The check holds here also for a value that was not parsed under the
    // health bound.
    if (list->size() > kMaxFederateHosts) {
      return std::unexpected(
          fmt::format("invalid length {}, expected at most {} federate_hosts", list->size(), kMaxFederateHosts));
    }
    for (const auto& host : *list) {
      if (host.size() > kMaxHostName) {
        return std::unexpected(
            fmt::format("invalid value: a host name of {} bytes, expected at most {} for field `federate_hosts`",
                        host.size(), kMaxHostName));
      }
    }
    h.federate_hosts = std::move(*list);
  }
  return h;
}

// An empty member is written as null, not left out, so the page gets the same four keys in this
// order each time.
nlohmann::ordered_json remote_status_json(const RemoteStatus& s) {
  nlohmann::ordered_json j;
  j["enabled"] = s.enabled;
  j["url"] = s.url ? nlohmann::ordered_json(*s.url) : nlohmann::ordered_json();
  j["indexed_count"] = s.indexed_count ? nlohmann::ordered_json(*s.indexed_count) : nlohmann::ordered_json();
  j["server_version"] = s.server_version ? nlohmann::ordered_json(*s.server_version) : nlohmann::ordered_json();
  return j;
}

// The client is const, yet its authenticated flag and federate hosts are updated through it. A
// return before the end leaves the earlier federate hosts in place.
Result<HealthResp> remote_check(const RemoteClient& client) {
  const auto reply = client.send("GET", "/api/health", std::nullopt, reply_bound::health());
  if (!succeeded(reply)) {
    // Only a 401 takes the flag away at this point. A time-out or another status leaves it as it
    // was.
    if (reply && reply->status == 401) client.set_authenticated(false);
    return fail(read_response_text(reply));
  }
  auto body = reply_json(reply, reply_bound::health());
  if (!body) return fail(body.error());
  auto health = read_health(*body);
  if (!health) return fail(json_read_error(health.error()));

  // With an API token set, an auth_mode that is absent or "token" leads to the probe, and any
  // other value skips it. Without a probe nothing in this check has accepted the token, so the
  // flag is cleared.
  const bool probe = client.api_token() && (!health->auth_mode || *health->auth_mode == "token");
  if (!probe) {
    client.set_authenticated(false);
  } else {
    // A 401 fails the whole check, so set_remote_mode does not store the client. Any other outcome
    // only decides the flag, and the health reply is still returned.
    const auto answer = send_token_probe(client);
    if (answer && answer->status == 401) {
      client.set_authenticated(false);
      return fail(AppError::msg(std::string(tr("인증 토큰이 잘못되었습니다 (401)", "Invalid auth token (401)"))));
    }
    // Only an answered check accepts the token: a refusal of another kind (403, 500) or no
    // answer at all leaves the client inactive until a sign-in.
    client.set_authenticated(succeeded(answer));
  }
  client.set_federate_hosts(health->federate_hosts);
  return std::move(*health);
}

Result<RemoteStatus> set_remote_mode(AppState& state, const SetRemoteArgs& args, const HttpSettings& settings) {
  RemoteSlot& slot = *state.remote;
  // The number is drawn before the server is asked, so changes rank by when they started, not by
  // when their servers answered.
  const std::uint64_t change = ++slot.issued;
  // This happens even if the check below fails and the former client stays in force. store_client
  // clears again, because searches running during the check can remember new paths.
  clear_remote_open_paths();
  // An absent or blank address switches server mode off without asking any server.
  if (!args.url || text::trim_white_space(*args.url).empty()) {
    if (!store_client(slot, change, nullptr)) return fail(superseded_error());
    return RemoteStatus{};
  }
  // The server is checked with no lock held: searches, folder lists and sign-ins go on with the
  // client in force meanwhile, however long the server takes.
  auto client = std::make_shared<RemoteClient>(*args.url, args.token, settings);
  auto health = remote_check(*client);
  // A failed check never reaches store_client: the former client stays, and `applied` does not
  // move, so a change started earlier can still be stored.
  if (!health) {
    const std::string_view frame = ui_language() == 0 ? "서버 연결 실패: {}" : "Server connection failed: {}";
    return fail(AppError::msg(fmt::format(fmt::runtime(frame), health.error().text())));
  }
  // The slot gets its own shared pointer, so `client` can still be read for the status below.
  if (!store_client(slot, change, client)) return fail(superseded_error());
  return status_of(*client, &*health);
}

// This is more than a read: remote_check can change the flag and federate hosts of the stored
// client. The shared pointer keeps that client alive if another change replaces it meanwhile.
Result<RemoteStatus> get_remote_mode(const AppState& state) {
  const auto client = state.remote->get();
  if (!client) return RemoteStatus{};
  auto health = remote_check(*client);
  return status_of(*client, health ? &*health : nullptr);
}

}  // namespace sorvik::remote
