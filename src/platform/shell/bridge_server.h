// The headless shell's HTTP/1.1 server on 127.0.0.1, bounded against hostile clients: the
// request line and headers are read under a size limit and a deadline, the framing of the body
// is checked (one Content-Length at most, never beside Transfer-Encoding; chunked bodies are
// refused: no command needs one), a guard decides on the head before any body byte is read, a
// body above the limit is refused from its Content-Length, and the whole request (head and body)
// has one deadline. A connection serves one request at a time (the next is not read before the
// reply is sent) and a bounded number in all; a reply has a deadline that grows with its size
// (a minimum rate), past which the connection is dropped.
//
// Slots: every connection has a thread of its own up to a total. A connection that has shown
// the page's token (the guard says so) is trusted and is never dropped for another; when the
// slots are full, the oldest connection that has not shown it goes for a new one. A client (the
// local user that owns the peer socket where the kernel tells, else the address) has a bound of
// connections that have not shown the token, whatever their state: past it a new connection is
// served only when its first request carries the token, else it is refused (503). Connections
// waiting for a body are bounded per client too.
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
  // A reply (or one chunk of a stream) is taken by the peer within reply_timeout plus its size at
  // min_reply_rate, or the connection is dropped.
  std::chrono::milliseconds reply_timeout{10000};
  std::size_t min_reply_rate = 64 * 1024;  // bytes per second; 0: the time-out alone
  // The kernel's send buffer of a connection (0: the kernel's own, which grows to megabytes), so
  // that a reply is sent only as fast as the peer takes it; an idle connection whose peer has not
  // taken everything by its head time-out is reset.
  std::size_t send_buffer = 256 * 1024;
  std::size_t max_requests_per_connection = 64;  // the last reply says "Connection: close"
  std::size_t max_connections = 256;             // threads serving at once
  std::size_t max_connections_per_client = 32;   // one client's connections without the token
  std::size_t max_bodies_per_client = 8;         // one client's connections sending a body (memory bound)
};

// What a guard decides on the head of a request.
struct HeadVerdict {
  std::optional<HttpResponse> refusal;  // set: refused (the connection closes, the body unread)
  bool trusted = false;                 // the request carries the page's token
};

class BridgeServer {
 public:
  // Looks at the head of a request before its body is read.
  using Guard = std::function<HeadVerdict(const HttpRequest& head)>;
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
  // The connections open now (those dropped but not yet ended included).
  std::size_t connection_count();

 private:
  // What a connection is doing: waiting for or reading a head, reading a body, or busy with a
  // request (the command, the reply, a stream).
  enum class Phase { Head, Body, Busy };
  struct Conn {
    int fd = -1;
    std::string client;     // "user N" where the kernel names the peer's owner, else "address A"
    bool stranger = false;  // the peer belongs to another local user
    // Admitted past its client's bound: refused at its first request unless that carries the
    // token.
    bool over_bound = false;
    // Guarded by conns_mu_:
    Phase phase = Phase::Head;
    bool trusted = false;  // a request on it carried the token
    bool dropped = false;  // shut down to make room, ends on its own
  };
  using ConnIter = std::list<Conn>::iterator;
  // What becomes of a connection after a request: it waits for the next, it closes, or it is
  // reset (its reply was not taken in time).
  enum class Next { KeepOpen, Close, Abort };

  void accept_loop();
  bool admit(Conn fresh, ConnIter& out);
  // The connection to drop for a new one when the slots are full, or end().
  ConnIter eviction_candidate();
  void serve(ConnIter conn);
  // Serves the request whose head ends at `end` in buf (the connection's last when `last`).
  Next serve_request(ConnIter conn, std::string& buf, std::size_t end, bool last,
                     std::chrono::steady_clock::time_point request_deadline);
  Next send_stream(int fd, HttpResponse& res) const;
  // Applies the guard's verdict to the connection; false when it is to be refused as over its
  // client's bound.
  bool take_verdict(ConnIter conn, const HeadVerdict& verdict);
  void set_phase(ConnIter conn, Phase phase);
  // Moves the connection to reading a body; false when its client has its bound of such
  // connections already.
  bool enter_body(ConnIter conn);
  // Sends data before a deadline that grows with its size; false when it was not taken in time.
  bool send_reply(int fd, std::string_view data) const;
  bool send_refusal(int fd, const HttpResponse& refusal) const;
  void finish(ConnIter conn, bool abort = false);

  BridgeLimits limits_;
  Guard guard_;
  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  int wake_[2] = {-1, -1};
  int diag_fd_ = -1;  // the kernel's socket table (the accept thread's): peer owners
  std::thread acceptor_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};

  std::mutex conns_mu_;  // guards conns_ and each Conn's phase, trusted and dropped
  std::condition_variable conns_cv_;
  std::list<Conn> conns_;
};

}  // namespace sorvik::shell
