// The HTTP client of the NAS client on libcurl: one agent per configured server, shared by every
// copy of the client, keeping at most one idle connection for reuse. It bounds connecting and
// reading, follows redirects itself so that credentials never leave the server they were meant
// for, and reads a failed reply's body only up to a limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvik::remote {

struct HttpSettings {
  std::chrono::milliseconds connect_timeout{30'000};
  // How long the reply may take once connected. Together with connect_timeout it bounds the
  // whole request, so a server that accepts a connection and never answers cannot hold a
  // command (the event loop included) without end.
  std::chrono::milliseconds read_timeout{30'000};
  int max_redirects = 5;
  // A failed reply's body above this size reads as empty.
  std::size_t max_error_body = 10 * 1024 * 1024;
  // A successful reply's body above this size is a transport failure, for a request that names
  // no bound of its own (every endpoint of the NAS client names one: reply_bounds.h).
  std::size_t max_body = 16 * 1024 * 1024;
};

using Header = std::pair<std::string, std::string>;

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<Header> headers;      // go with every hop
  std::vector<Header> credentials;  // go only where credentials_may_follow allows
  std::optional<std::string> body;  // POST body; none sends no body
  std::size_t max_body = 0;         // bound of a successful reply's body; 0: the agent's
};

struct HttpReply {
  long status = 0;
  std::string body;  // empty when a failed reply's body was over the limit
};

struct TransportError {
  std::string text;  // the HTTP client's description
  // The status line had arrived when the transfer timed out (the body read timed out).
  bool timed_out_in_body = false;
  // The reply was longer than its bound and was cut off: asking again gets the same.
  bool too_large = false;
};

using HttpOutcome = std::expected<HttpReply, TransportError>;

// Whether the credentials of a request to `from` (the session token, and a body that may hold a
// password) may go along to the redirect target `to`: only to the same origin, that is the same
// scheme, host (ASCII case ignored) and port (a missing port is the scheme's default). The API
// token ("Authorization") is sent to no redirect target at all.
bool credentials_may_follow(std::string_view from, std::string_view to);
// A redirect from https to anything but https: refused outright, its reply never read.
bool is_downgrade(std::string_view from, std::string_view to);

class HttpAgent {
 public:
  explicit HttpAgent(HttpSettings settings = {});
  ~HttpAgent();
  HttpAgent(const HttpAgent&) = delete;
  HttpAgent& operator=(const HttpAgent&) = delete;

  // Sends the request; any reply with a status is an HttpReply (the caller tells success from
  // failure by the status), anything else is a TransportError.
  HttpOutcome send(const HttpRequest& request);

  const HttpSettings& settings() const { return settings_; }

 private:
  struct Handle;
  std::unique_ptr<Handle> take_handle();
  void give_back(std::unique_ptr<Handle> handle);

  HttpSettings settings_;
  std::mutex mu_;                 // guards idle_
  std::unique_ptr<Handle> idle_;  // at most one idle connection is kept
};

}  // namespace sorvik::remote
