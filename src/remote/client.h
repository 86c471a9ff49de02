// The NAS search server client: the RemoteClient that server mode keeps in the application
// state, the request rules every endpoint shares (URL, credential headers, JSON bodies), the
// texts a failed request turns into, the rule that a 401 ends the sign-in, the test that
// decides whether the client is active, and the set of server paths the open guard admits.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/app_state.h"
#include "core/errors.h"
#include "remote/http_agent.h"
#include "remote/json_record.h"
#include "remote/reply_bounds.h"

namespace sorvik::remote {

// What every copy of a client shares with the stored client.
struct SharedParts {
  explicit SharedParts(HttpSettings settings) : agent(settings) {}
  HttpAgent agent;
  mutable std::shared_mutex session_mu;  // guards session
  std::optional<std::string> session;
  std::atomic<bool> authenticated{false};
  mutable std::shared_mutex federate_mu;  // guards federate_hosts
  std::vector<std::string> federate_hosts;
};

class RemoteClient {
 public:
  // Builds a client (sends nothing): the normalized address, its host, the token.
  RemoteClient(std::string_view url, std::optional<std::string> api_token, HttpSettings settings = {});

  const std::string& base_url() const { return base_url_; }
  const std::string& host() const { return host_; }
  const std::optional<std::string>& api_token() const { return api_token_; }

  std::optional<std::string> session() const;
  void set_session(std::optional<std::string> token) const;
  bool authenticated() const { return shared_->authenticated.load(); }
  void set_authenticated(bool value) const { shared_->authenticated.store(value); }
  std::vector<std::string> federate_hosts() const;
  void set_federate_hosts(std::vector<std::string> hosts) const;

  // Holds a session token, or an API token the server accepted.
  bool is_active() const;

  // One request to base_url + path with the credential headers; a POST body goes as JSON. A
  // successful reply's body longer than the bound's bytes is a transport failure.
  HttpOutcome send(std::string_view method, std::string_view path, const std::optional<Json>& body = std::nullopt,
                   const ReplyBound& bound = reply_bound::unread()) const;

 private:
  std::string base_url_;
  std::string host_;
  std::optional<std::string> api_token_;
  std::shared_ptr<SharedParts> shared_;
};

// An address as the client keeps it: every trailing "/" removed, the scheme in lower case, and a
// user part before the host ("admin@" or "admin:password@") dropped: it names no host, and it
// is never sent as a credential.
std::string normalized_address(std::string_view url);

// The host part of a normalized address: "http://" and "https://" prefixes removed (in any
// letter case), then the text before the first "/" and before the first ":".
std::string host_of_address(std::string_view base_url);

// The credential headers of a request: "Authorization" with "Bearer " and the API token when
// one is set, "X-Session-Token" with the session token when one is held.
std::vector<Header> auth_headers(const RemoteClient& client);

// A reply with a status below 400 is a success.
inline bool succeeded(const HttpOutcome& o) { return o.has_value() && o->status < 400; }

// The Msg error of a failed request: "transport: {}" or "HTTP {}: {}".
AppError read_response_text(const HttpOutcome& failure);

// As read_response_text, except that a 401 empties the session, clears the authenticated
// flag and the open set, and gives AuthExpired.
AppError check_remote_auth(const RemoteClient& client, const HttpOutcome& failure);

// The body of a successful reply read as JSON within the endpoint's bounds, or the "io: Failed
// to read JSON" error (or the time-out text alone when reading the body timed out).
Result<Json> reply_json(const HttpOutcome& reply, const ReplyBound& bound);

// The stored client when it is active, else none; the state's lock is held only to copy.
std::optional<RemoteClient> current_remote_client(const AppState& state);

// The process-wide set of share addresses of remote hits that the open guard admits.
class RemoteOpenSet {
 public:
  static constexpr std::size_t kLimit = 50'000;
  // Empties the set when it holds more than kLimit entries, then adds the batch.
  void add_batch(const std::vector<std::string>& paths);
  bool contains(std::string_view path) const;
  void clear();
  std::size_t size() const;

 private:
  mutable std::mutex mu_;  // guards paths_
  std::unordered_set<std::string> paths_;
};

RemoteOpenSet& remote_open_set();
inline void clear_remote_open_paths() { remote_open_set().clear(); }

// The not-connected text of the sign-in and statistics commands.
AppError not_connected_error();

}  // namespace sorvik::remote
