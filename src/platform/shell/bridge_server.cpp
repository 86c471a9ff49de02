// The bounded HTTP/1.1 server of the headless shell: accept loop, per-connection threads, the
// slots (who may be dropped for whom), head reading under one deadline, the guard before the
// body, and replies in one write under a deadline that grows with their size.
#include "platform/shell/bridge_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

#include <fmt/format.h>

namespace sorvik::shell {
namespace {

using SteadyClock = std::chrono::steady_clock;

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_text(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower_ascii);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" decoded; a "%" without two hex digits stays as it is. "+" is a space only in a query.
std::string percent_decoded(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string_view reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Waits until the socket can be read (events POLLIN) or written (POLLOUT), or was closed, before
// the deadline.
bool wait_ready(int fd, short events, SteadyClock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) continue;  // the loop checks the deadline again
    return r > 0;
  }
}

// Appends what one read gives, at most `room` bytes: the count, 0 at the peer's end, -1 on an
// error or when the deadline passed first.
long read_some(int fd, std::string& buf, std::size_t room, SteadyClock::time_point deadline) {
  if (room == 0 || !wait_ready(fd, POLLIN, deadline)) return -1;
  char chunk[16384];
  const std::size_t want = std::min(room, sizeof chunk);
  ssize_t n = 0;
  do {
    n = ::recv(fd, chunk, want, 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0) buf.append(chunk, static_cast<std::size_t>(n));
  return static_cast<long>(n);
}

// True when the peer has taken everything sent (nothing waits in the socket's send queue).
bool reply_taken(int fd) {
  int queued = 0;
  return ::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0;
}

// Sends all of data before the deadline; false when the peer did not take it in time or a send
// failed.
bool send_before(int fd, std::string_view data, SteadyClock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd, POLLOUT, deadline)) continue;
    return false;
  }
  return true;
}

// The local user owning the peer's end of a loopback connection, asked of the kernel's socket
// table (sock_diag: one exact lookup, no listing); nullopt when the table does not answer.
std::optional<uid_t> peer_owner(int diag_fd, const sockaddr_in& peer, std::uint16_t our_port) {
  if (diag_fd < 0) return std::nullopt;
  thread_local std::uint32_t sequence = 0;  // each server asks from its own accept thread
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = ++sequence;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  // The peer's socket: its own side is the peer's address, its far side ours.
  message.request.id.idiag_sport = peer.sin_port;
  message.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  message.request.id.idiag_dport = htons(our_port);
  message.request.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
  message.request.id.idiag_cookie[0] = message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag_fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message)) {
    return std::nullopt;
  }
  // The kernel answers within the send; an answer to an earlier question is passed over.
  constexpr std::size_t kHeader = (sizeof(nlmsghdr) + 3) & ~std::size_t{3};
  for (;;) {
    alignas(nlmsghdr) char answer[8192];
    const ssize_t n = ::recv(diag_fd, answer, sizeof answer, MSG_DONTWAIT);
    if (n <= 0) return std::nullopt;
    const auto size = static_cast<std::size_t>(n);
    for (std::size_t at = 0; at + sizeof(nlmsghdr) <= size;) {
      nlmsghdr h;
      std::memcpy(&h, answer + at, sizeof h);
      if (h.nlmsg_len < sizeof h || at + h.nlmsg_len > size) break;
      if (h.nlmsg_seq == sequence) {
        if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY || h.nlmsg_len < kHeader + sizeof(inet_diag_msg)) return std::nullopt;
        inet_diag_msg found;
        std::memcpy(&found, answer + at + kHeader, sizeof found);
        if (found.id.idiag_sport != peer.sin_port || found.id.idiag_src[0] != peer.sin_addr.s_addr) return std::nullopt;
        return static_cast<uid_t>(found.idiag_uid);
      }
      at += (h.nlmsg_len + 3) & ~std::uint32_t{3};
    }
  }
}

// The end of the head (the index after its blank line), or npos.
std::size_t head_end(std::string_view buf) {
  const std::size_t crlf = buf.find("\r\n\r\n");
  const std::size_t lf = buf.find("\n\n");
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::string_view::npos;
  if (lf == std::string_view::npos || (crlf != std::string_view::npos && crlf < lf)) return crlf + 4;
  return lf + 2;
}

struct Head {
  HttpRequest request;
  bool http11 = true;
};

std::optional<Head> parse_head(std::string_view text) {
  Head h;
  std::size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    const std::string_view line = trim(text.substr(pos, eol - pos));
    pos = eol + 1;
    if (line.empty()) {
      if (first) continue;  // blank lines before a request line are allowed
      break;
    }
    if (first) {
      first = false;
      const std::size_t a = line.find(' ');
      const std::size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
      if (b == std::string_view::npos) return std::nullopt;
      h.request.method = std::string(line.substr(0, a));
      h.request.target = std::string(line.substr(a + 1, b - a - 1));
      const std::string_view version = line.substr(b + 1);
      if (version == "HTTP/1.1") h.http11 = true;
      else if (version == "HTTP/1.0") h.http11 = false;
      else return std::nullopt;
      if (h.request.method.empty() || h.request.target.empty() || h.request.target.front() != '/') return std::nullopt;
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    h.request.headers.emplace_back(lower_text(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  if (first) return std::nullopt;
  const std::string_view target = h.request.target;
  const std::size_t q = target.find('?');
  h.request.path = percent_decoded(target.substr(0, q), false);
  if (q != std::string_view::npos) h.request.query = std::string(target.substr(q + 1));
  return h;
}

std::string head_text(const HttpResponse& r, bool close, bool chunked) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\n", r.status, reason_of(r.status), r.content_type);
  for (const auto& [k, v] : r.headers) out += fmt::format("{}: {}\r\n", k, v);
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  else out += fmt::format("Content-Length: {}\r\n", r.body.size());
  out += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
  return out;
}

HttpResponse plain_refusal(int status, std::string_view text) {
  HttpResponse r;
  r.status = status;
  r.body = fmt::format("\"{}\"", text);
  return r;
}

// Sets the announced body length, or refuses a head whose framing is ambiguous or malformed: a
// second Content-Length (even an equal one), Content-Length beside Transfer-Encoding, a length
// that is not a plain decimal number. A streamed body without a length is refused too.
std::optional<HttpResponse> framing_refusal(HttpRequest& req) {
  const auto lengths =
      std::count_if(req.headers.begin(), req.headers.end(), [](const auto& h) { return h.first == "content-length"; });
  const bool streamed = req.has_header("transfer-encoding");
  if (lengths > 1) return plain_refusal(400, "more than one Content-Length");
  if (lengths == 1 && streamed) return plain_refusal(400, "Content-Length beside Transfer-Encoding");
  if (streamed) return plain_refusal(411, "a body needs a Content-Length");
  req.announced_length = 0;
  if (lengths == 0) return std::nullopt;
  const std::string text = req.header("content-length");
  std::size_t length = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (ec == std::errc::result_out_of_range && !text.empty() &&
      text.find_first_not_of("0123456789") == std::string::npos) {
    length = SIZE_MAX;
  } else if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) {
    return plain_refusal(400, "malformed Content-Length");
  }
  req.announced_length = length;
  return std::nullopt;
}

std::string peer_address(const sockaddr_in& addr) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return text;
}

}  // namespace

bool HttpRequest::has_header(std::string_view lower_name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == lower_name; });
}

std::string HttpRequest::header(std::string_view lower_name) const {
  for (const auto& [k, v] : headers) {
    if (k == lower_name) return v;
  }
  return {};
}

std::string HttpRequest::query_param(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    if (percent_decoded(pair.substr(0, eq), true) != name) continue;
    return eq == std::string_view::npos ? std::string() : percent_decoded(pair.substr(eq + 1), true);
  }
  return {};
}

BridgeServer::~BridgeServer() {
  stop();
  for (int fd : {listen_fd_, diag_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

Result<std::uint16_t> BridgeServer::bind(std::uint16_t port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return fail(AppError::io_errno(errno));
  // No SO_REUSEPORT: a port in use is an error, and no other socket may share ours.
  int yes = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 128) != 0) {
    const int err = errno;
    AppError error = AppError::shell(fmt::format("cannot listen on 127.0.0.1:{}: {}", port, os_error_text(err)));
    // Another program holds the port (a port below 1024 is the system's).
    if (port != 0 && (err == EADDRINUSE || err == EACCES)) return fail(std::move(error).with_code(kErrPortTaken));
    return fail(std::move(error));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(AppError::io_errno(errno));
  if (::pipe2(wake_, O_CLOEXEC) != 0) return fail(AppError::io_errno(errno));
  port_ = ntohs(addr.sin_port);
  // Without the socket table, clients are told apart by address alone.
  diag_fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  return port_;
}

void BridgeServer::start(Guard guard, Handler handler) {
  guard_ = std::move(guard);
  handler_ = std::move(handler);
  running_ = true;
  acceptor_ = std::thread([this] { accept_loop(); });
}

void BridgeServer::stop() {
  if (stopping_.exchange(true)) return;
  if (wake_[1] >= 0) {
    const char c = 'x';
    [[maybe_unused]] const auto n = ::write(wake_[1], &c, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::unique_lock lock(conns_mu_);
  for (auto& c : conns_) ::shutdown(c.fd, SHUT_RDWR);
  conns_cv_.wait(lock, [&] { return conns_.empty(); });
  running_ = false;
}

std::size_t BridgeServer::connection_count() {
  std::lock_guard lock(conns_mu_);
  return conns_.size();
}

void BridgeServer::accept_loop() {
  const uid_t own_user = ::geteuid();
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents & POLLIN) || stopping_) return;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    if (limits_.send_buffer > 0) {
      const int send_buffer = static_cast<int>(std::min<std::size_t>(limits_.send_buffer, INT_MAX / 2));
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    }
    Conn fresh;
    fresh.fd = fd;
    if (const auto owner = peer_owner(diag_fd_, addr, port_)) {
      fresh.client = fmt::format("user {}", *owner);
      fresh.stranger = *owner != own_user;
    } else {
      fresh.client = "address " + peer_address(addr);
    }
    ConnIter conn;
    if (!admit(std::move(fresh), conn)) {
      ::close(fd);
      continue;
    }
    try {
      std::thread([this, conn] { serve(conn); }).detach();
    } catch (...) {
      finish(conn, true);
    }
  }
}

// Takes a new connection. Past its client's bound of connections without the token it is
// marked over the bound (served only if its first request shows the token); past the total the
// connection eviction_candidate names is dropped for it. Refused only when none may go.
bool BridgeServer::admit(Conn fresh, ConnIter& out) {
  std::lock_guard lock(conns_mu_);
  if (stopping_) return false;
  std::size_t live = 0, client_untrusted = 0;
  for (const Conn& c : conns_) {
    if (c.dropped) continue;
    ++live;
    if (!c.trusted && !c.over_bound && c.client == fresh.client) ++client_untrusted;
  }
  fresh.over_bound = client_untrusted >= limits_.max_connections_per_client;
  if (live >= limits_.max_connections) {
    const ConnIter victim = eviction_candidate();
    if (victim == conns_.end()) return false;
    ::shutdown(victim->fd, SHUT_RDWR);
    victim->dropped = true;  // counted once: it ends on its own thread
  }
  conns_.push_back(std::move(fresh));
  out = std::prev(conns_.end());
  return true;
}

// The oldest connection of the first kind there is: one without the token that is over its
// client's bound or belongs to another user; one without the token; a trusted one waiting for
// its next request. A trusted connection busy with a request is never dropped.
BridgeServer::ConnIter BridgeServer::eviction_candidate() {
  auto rank = [](const Conn& c) {
    if (!c.trusted) return c.over_bound || c.stranger ? 0 : 1;
    return c.phase == Phase::Head ? 2 : 3;
  };
  ConnIter best = conns_.end();
  int best_rank = 3;
  for (auto it = conns_.begin(); it != conns_.end(); ++it) {
    if (it->dropped) continue;
    const int r = rank(*it);
    if (r < best_rank) {
      best = it;
      best_rank = r;
    }
  }
  return best;
}

bool BridgeServer::take_verdict(ConnIter conn, const HeadVerdict& verdict) {
  std::lock_guard lock(conns_mu_);
  if (verdict.trusted) conn->trusted = true;
  return conn->trusted || !conn->over_bound;
}

void BridgeServer::set_phase(ConnIter conn, Phase phase) {
  std::lock_guard lock(conns_mu_);
  conn->phase = phase;
}

bool BridgeServer::enter_body(ConnIter conn) {
  std::lock_guard lock(conns_mu_);
  const auto reading = std::count_if(conns_.begin(), conns_.end(), [&](const Conn& c) {
    return c.phase == Phase::Body && !c.dropped && c.client == conn->client;
  });
  if (static_cast<std::size_t>(reading) >= limits_.max_bodies_per_client) return false;
  conn->phase = Phase::Body;
  return true;
}

bool BridgeServer::send_reply(int fd, std::string_view data) const {
  auto allowed = std::chrono::duration_cast<SteadyClock::duration>(limits_.reply_timeout);
  if (limits_.min_reply_rate > 0) {
    allowed += std::chrono::duration_cast<SteadyClock::duration>(
        std::chrono::duration<double>(static_cast<double>(data.size()) / static_cast<double>(limits_.min_reply_rate)));
  }
  return send_before(fd, data, SteadyClock::now() + allowed);
}

// Closes the connection and frees its slot. A connection dropped, or aborted because its reply
// was not taken, is reset: what the peer did not read is discarded at once.
void BridgeServer::finish(ConnIter conn, bool abort) {
  std::lock_guard lock(conns_mu_);
  if (abort || conn->dropped) {
    const linger reset{1, 0};
    ::setsockopt(conn->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  ::close(conn->fd);
  conns_.erase(conn);
  conns_cv_.notify_all();
}

void BridgeServer::serve(ConnIter conn) {
  const int fd = conn->fd;
  std::string buf;
  for (std::size_t served = 1;; ++served) {
    set_phase(conn, Phase::Head);
    const auto start = SteadyClock::now();
    const auto head_deadline = start + limits_.head_timeout;
    const auto request_deadline = start + limits_.request_timeout;
    std::size_t end = head_end(buf);
    while (end == std::string::npos) {
      if (buf.size() >= limits_.max_head_bytes) {
        (void)send_refusal(fd, plain_refusal(431, "the request head is too large"));
        return finish(conn);
      }
      if (read_some(fd, buf, limits_.max_head_bytes + 4 - buf.size(), head_deadline) <= 0) {
        return finish(conn, !reply_taken(fd));
      }
      end = head_end(buf);
    }
    set_phase(conn, Phase::Busy);
    const Next next = serve_request(conn, buf, end, served >= limits_.max_requests_per_connection, request_deadline);
    if (next != Next::KeepOpen) return finish(conn, next == Next::Abort);
  }
}

bool BridgeServer::send_refusal(int fd, const HttpResponse& r) const {
  return send_reply(fd, head_text(r, true, false) + r.body);
}

BridgeServer::Next BridgeServer::serve_request(ConnIter conn, std::string& buf, std::size_t end, bool last,
                                               SteadyClock::time_point request_deadline) {
  const int fd = conn->fd;
  auto refuse = [&](const HttpResponse& r) { return send_refusal(fd, r) ? Next::Close : Next::Abort; };
  if (end > limits_.max_head_bytes + 4) return refuse(plain_refusal(431, "the request head is too large"));
  auto head = parse_head(std::string_view(buf).substr(0, end));
  buf.erase(0, end);
  if (!head) return refuse(plain_refusal(400, "malformed request"));
  HttpRequest& req = head->request;
  if (auto refusal = framing_refusal(req)) return refuse(*refusal);
  const HeadVerdict verdict = guard_ ? guard_(req) : HeadVerdict{};
  if (verdict.refusal) return refuse(*verdict.refusal);
  if (!take_verdict(conn, verdict)) return refuse(plain_refusal(503, "too many connections from this client"));
  const std::size_t length = req.announced_length;
  if (length > limits_.max_body_bytes) return refuse(plain_refusal(413, "the request body is too large"));
  // Only a connection that has to wait for its body takes one of its client's body places.
  if (buf.size() < length) {
    if (!enter_body(conn)) return refuse(plain_refusal(503, "too many requests are sending a body"));
    while (buf.size() < length) {
      if (read_some(fd, buf, length - buf.size(), request_deadline) <= 0) return Next::Close;
    }
    set_phase(conn, Phase::Busy);
  }
  req.body = buf.substr(0, length);
  buf.erase(0, length);

  const std::string connection = lower_text(req.header("connection"));
  const bool close = last || (head->http11 ? connection == "close" : connection != "keep-alive");
  HttpResponse res;
  try {
    handler_(req, res);
  } catch (...) {
    res = plain_refusal(500, "the request failed");
  }
  if (res.stream) return send_stream(fd, res);
  // Head and body in one write: no second small segment waits for an acknowledgement.
  if (!send_reply(fd, head_text(res, close, false) + res.body)) return Next::Abort;
  return close ? Next::Close : Next::KeepOpen;
}

BridgeServer::Next BridgeServer::send_stream(int fd, HttpResponse& res) const {
  bool ok = send_reply(fd, head_text(res, true, true));
  std::string chunk;
  while (ok) {
    chunk.clear();
    if (!res.stream(chunk)) break;
    if (chunk.empty()) continue;
    ok = send_reply(fd, fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk));
  }
  if (ok) ok = send_reply(fd, "0\r\n\r\n");
  if (res.on_end) res.on_end();
  return ok ? Next::Close : Next::Abort;
}

}  // namespace sorvik::shell
