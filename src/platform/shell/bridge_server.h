// The headless shell's HTTP/1.1 server on 127.0.0.1, bounded against hostile clients: the
// request line and headers are read under a size limit and a deadline, the framing of the body
// is checked (one Content-Length at most, never beside Transfer-Encoding; chunked bodies are
// refused: no command needs one), a guard decides on the head before any body byte is read, a
// body above the limit is refused from its Content-Length, and the whole request (head and body)
// has one deadline. Every connection has a thread of its own up to a total; per client, both the
// connections still sending their head (the oldest is dropped for a new one, so a page always
// gets in) and the connections sending a body (past the bound a new one is refused) are bounded.
// A reply goes out in one write on a socket with TCP_NODELAY.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/errors.h"

namespace sorvik::shell {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // percent-decoded, without the query
  std::string query;   // the text after "?", as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::size_t announced_length = 0;  // the body's Content-Length (0 without a body), for the guard
  std::string body;

  bool has_header(std::string_view lower_name) const;
  // The first value of a header (name in lower case), or "".
  std::string header(std::string_view lower_name) const;
  // A query parameter, percent-decoded ("+" is a space), or "".
  std::string query_param(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A streamed reply (server-sent events): after the head, each chunk the producer gives is sent
  // as it comes, until it answers false or a write fails; then on_end runs and the connection
  // closes.
  std::function<bool(std::string& chunk)> stream;
  std::function<void()> on_end;

  void set_header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
};

struct BridgeLimits {
  std::size_t max_head_bytes = 16 * 1024;        // request line and headers together
  std::size_t max_body_bytes = 4 * 1024 * 1024;  // no command needs more
  std::chrono::milliseconds head_timeout{5000};  // the whole head, and the wait for the next request
  std::chrono::milliseconds request_timeout{15000};  // head and body together, from the same start
  std::chrono::milliseconds write_timeout{10000};
  std::size_t max_connections = 256;      // threads serving at once
  std::size_t max_heads_per_client = 32;  // one address's connections still sending their head
  std::size_t max_bodies_per_client = 8;  // one address's connections sending a body (memory bound)
};

class BridgeServer {
 public:
  // Looks at the head of a request before its body is read; a response refuses it (the
  // connection then closes without reading the body).
  using Guard = std::function<std::optional<HttpResponse>(const HttpRequest& head)>;
  using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;

  explicit BridgeServer(BridgeLimits limits = {}) : limits_(limits) {}
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  // Listens on 127.0.0.1 at the port (0: any free port); the port bound.
  Result<std::uint16_t> bind(std::uint16_t port);
  // Starts accepting on a thread of its own.
  void start(Guard guard, Handler handler);
  // Stops accepting, closes every connection and waits for their threads.
  void stop();
  bool running() const { return running_.load(); }

 private:
  // What a connection is doing: waiting for or reading a head, reading a body, or busy with a
  // request (the command, the reply, a stream).
  enum class Phase { Head, Body, Busy };
  struct Conn {
    int fd = -1;
    std::string client;
    Phase phase = Phase::Head;  // guarded by conns_mu_
    bool dropped = false;       // guarded by conns_mu_: shut down to make room, ends on its own
  };
  using ConnIter = std::list<Conn>::iterator;

  void accept_loop();
  bool admit(int fd, const std::string& client, ConnIter& out);
  void serve(ConnIter conn);
  void set_phase(ConnIter conn, Phase phase);
  // Moves the connection to reading a body; false when its client has its bound of such
  // connections already.
  bool enter_body(ConnIter conn);
  void finish(ConnIter conn);

  BridgeLimits limits_;
  Guard guard_;
  Handler handler_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread acceptor_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};

  std::mutex conns_mu_;  // guards conns_ and each Conn's phase and dropped
  std::condition_variable conns_cv_;
  std::list<Conn> conns_;
};

}  // namespace sorvik::shell
