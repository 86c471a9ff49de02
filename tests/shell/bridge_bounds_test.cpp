// The headless shell's server against hostile clients, over real HTTP on 127.0.0.1: requests
// refused on their heads, bodies and heads under deadlines, replies that are not taken, and the
// slots (a client's bound, the room the page's token always finds) under slow and many clients.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "core/memory.h"
#include "live_shell.h"
#include "platform/shell/bridge_server.h"

namespace sorvik::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::head_of;
using test::LiveShell;
using test::page_command;
using test::post_head;
using test::RawConn;

// The head decides before any body byte is read: a stranger's or an oversized body is refused
// at once and the connection closed, with none of the body sent.
TEST(HeadlessShell, RefusesOnTheHeadWithoutReadingTheBody) {
  LiveShell s;
  const std::string token = "X-Sorvik-Token: " + s.shell->token() + "\r\n";
  struct Case {
    std::string what, head;
    int status;
  };
  const Case cases[] = {
      {"no token, 1 GiB", post_head(s, "Content-Length: 1073741824\r\n"), 403},
      {"foreign origin, 1 GiB", post_head(s, token + "Origin: http://evil.example\r\nContent-Length: 1073741824\r\n"),
       403},
      {"no-cors page of another origin",
       post_head(s, "Origin: http://evil.example\r\nContent-Type: text/plain\r\nContent-Length: 67108864\r\n"), 403},
      {"token, 64 MiB", post_head(s, token + "Content-Length: 67108864\r\n"), 413},
      {"token, length past any size", post_head(s, token + "Content-Length: 99999999999999999999999\r\n"), 413},
      {"token, streamed body", post_head(s, token + "Transfer-Encoding: chunked\r\n"), 411},
      {"token, two equal lengths", post_head(s, token + "Content-Length: 7\r\nContent-Length: 7\r\n"), 400},
      {"token, two different lengths", post_head(s, token + "Content-Length: 7\r\nContent-Length: 70\r\n"), 400},
      {"token, length beside chunked", post_head(s, token + "Content-Length: 7\r\nTransfer-Encoding: chunked\r\n"),
       400},
      {"token, signed length", post_head(s, token + "Content-Length: +7\r\n"), 400},
      {"page file with a body", head_of(s, "GET /index.html", "Content-Length: 1048576\r\n"), 400},
      {"event stream with a body", head_of(s, "GET /events?token=" + s.shell->token(), "Content-Length: 5\r\n"), 400},
      {"close request with a body", head_of(s, "POST /window/close?token=" + s.shell->token(), "Content-Length: 5\r\n"),
       400},
      {"unknown method with a body", head_of(s, "PUT /index.html", "Content-Length: 5\r\n"), 400},
      {"head that never ends", "POST /ipc/echo HTTP/1.1\r\nX-Filler: " + std::string(100'000, 'f'), 431},
      {"request line that never ends", "GET /" + std::string(100'000, 'a'), 431},
  };
  for (const auto& c : cases) {
    RawConn conn(s.shell->port());
    ASSERT_TRUE(conn.connected());
    conn.send(c.head);
    const auto answer = conn.read_until_closed(10s);
    EXPECT_TRUE(answer.bytes.starts_with("HTTP/1.1 " + std::to_string(c.status) + " "))
        << c.what << ": " << answer.bytes;
    EXPECT_TRUE(answer.closed) << c.what;
  }
  // A body within the limit is read and answered on the same connection.
  RawConn ok(s.shell->port());
  ok.send(post_head(s, token + "Content-Length: 7\r\nConnection: close\r\n") + "{\"a\":1}");
  const auto answer = ok.read_until_closed(10s);
  EXPECT_TRUE(answer.bytes.starts_with("HTTP/1.1 200 ")) << answer.bytes;
  EXPECT_TRUE(answer.bytes.ends_with("\r\n\r\n{\"a\":1}")) << answer.bytes;
}

// 64 connections that trickle their heads byte by byte never lock the page out: its commands
// are answered meanwhile, and the slow ones are closed once their head time is up.
TEST(HeadlessShell, SlowConnectionsDoNotLockThePageOut) {
  LiveShell s;
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 64; ++i) {
    slow.push_back(std::make_unique<RawConn>(s.shell->port()));
    slow.back()->send("POST /ipc/echo HTTP/1.1\r\nHo");
  }
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    while (trickling) {
      for (auto& c : slow) c->send("o");
      std::this_thread::sleep_for(200ms);
    }
  });
  for (int i = 0; i < 20; ++i) {
    auto c = s.client();
    c.set_read_timeout(3, 0);
    c.set_connection_timeout(3, 0);
    auto res = c.Post("/ipc/echo", s.token_header(), json{{"n", i}}.dump(), "application/json");
    ASSERT_TRUE(res) << "request " << i << " was not served";
    EXPECT_EQ(res->status, 200);
  }
  // Past its head time every slow connection has been closed by the server.
  std::size_t closed = 0;
  for (auto& c : slow) closed += c->read_until_closed(15s).closed ? 1 : 0;
  trickling = false;
  trickle.join();
  EXPECT_EQ(closed, slow.size());
}

// A stranger (no token) opens 256 connections that announce 4 MiB bodies, to a page file and to
// a command, and sends the first part of each: every one is refused at its head and closed
// without its body being read, so the page's commands are all answered meanwhile; sending the
// rest of the bodies afterwards does not make the process grow.
TEST(HeadlessShell, AStrangersBodyAnnouncingConnectionsDoNotLockThePageOut) {
  LiveShell s;
  constexpr std::size_t kBody = 4 * 1024 * 1024;
  const std::uint64_t before = resident_bytes();
  const std::string length = "Content-Length: " + std::to_string(kBody) + "\r\n";
  const std::string part(64 * 1024, 'b');
  std::vector<std::unique_ptr<RawConn>> announcing;
  for (int i = 0; i < 256; ++i) {
    auto conn = std::make_unique<RawConn>(s.shell->port());
    ASSERT_TRUE(conn->connected());
    conn->send((i % 2 == 0 ? head_of(s, "GET /index.html", length) : post_head(s, length)) + part);
    announcing.push_back(std::move(conn));
  }
  for (int i = 0; i < 40; ++i) {
    auto res = page_command(s, i);
    ASSERT_TRUE(res) << "command " << i << " was not answered";
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(json::parse(res->body), json({{"n", i}}));
  }
  // The rest of the bodies: the server stopped reading, so each send ends at the refusal.
  const std::string rest(kBody - part.size(), 'b');
  for (auto& c : announcing) c->send(rest);
  // Each was refused on its head (or, on a busy machine, dropped unread to make room for newer
  // heads): none is held.
  std::size_t closed = 0, refused = 0;
  for (auto& c : announcing) {
    const auto answer = c->read_until_closed(10s);
    const bool refusal = answer.bytes.starts_with("HTTP/1.1 400 ") || answer.bytes.starts_with("HTTP/1.1 403 ");
    closed += answer.closed && (refusal || answer.bytes.empty()) ? 1 : 0;
    refused += refusal ? 1 : 0;
  }
  EXPECT_EQ(closed, announcing.size());
  EXPECT_GT(refused, 0u);
  // 1 GiB of bodies was offered: none was taken in.
  const std::uint64_t after = resident_bytes();
  EXPECT_LT(after, before + 64 * 1024 * 1024) << "grew from " << before << " to " << after;
}

// Connections that must wait for their body are bounded per client: past the bound a new one is
// refused at once (503) instead of holding memory and a thread; a body that came with its head
// needs no place.
TEST(HeadlessShell, ConnectionsWaitingForABodyAreBounded) {
  LiveShell s;
  const std::string token = "X-Sorvik-Token: " + s.shell->token() + "\r\n";
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 12; ++i) {
    slow.push_back(std::make_unique<RawConn>(s.shell->port()));
    slow.back()->send(post_head(s, token + "Content-Length: 1048576\r\n") + "{");
  }
  // Poll every connection until the refused ones have all answered (or a generous wait ends).
  // A short read may end after the refusal's bytes and before the close: keep what came.
  std::vector<bool> refused(slow.size(), false);
  std::vector<std::string> got(slow.size());
  std::size_t busy = 0;
  for (int round = 0; round < 200 && busy < 4; ++round) {
    for (std::size_t i = 0; i < slow.size(); ++i) {
      if (refused[i]) continue;
      const auto answer = slow[i]->read_until_closed(10ms);
      got[i] += answer.bytes;
      if (answer.closed) {
        EXPECT_TRUE(got[i].starts_with("HTTP/1.1 503 ")) << got[i];
        refused[i] = true;
        ++busy;
      }
    }
  }
  EXPECT_EQ(busy, 4u);
  std::size_t waiting = 0;
  for (std::size_t i = 0; i < slow.size(); ++i) {
    if (!refused[i]) waiting += slow[i]->read_until_closed(100ms).closed ? 0 : 1;
  }
  EXPECT_EQ(waiting, 8u);
  RawConn whole(s.shell->port());
  whole.send(post_head(s, token + "Content-Length: 7\r\nConnection: close\r\n") + "{\"a\":1}");
  EXPECT_TRUE(whole.read_until_closed(10s).bytes.starts_with("HTTP/1.1 200 "));
  slow.clear();
  auto res = page_command(s, 1);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// Head and body share one deadline: a body trickled a byte at a time, each well within any
// wait for the next byte, is cut off once the request's time is up.
TEST(BridgeServer, AWholeRequestHasOneDeadline) {
  BridgeLimits limits;
  limits.head_timeout = 1s;
  limits.request_timeout = 2s;
  BridgeServer server(limits);
  auto port = server.bind(0);
  ASSERT_TRUE(port);
  server.start(nullptr, [](const HttpRequest&, HttpResponse& res) { res.body = "null"; });
  RawConn conn(*port);
  conn.send("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n");
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    while (trickling && conn.send("b")) std::this_thread::sleep_for(100ms);
  });
  const auto answer = conn.read_until_closed(20s);
  trickling = false;
  trickle.join();
  EXPECT_TRUE(answer.closed);
  EXPECT_EQ(answer.bytes, "");
}

// A client's connections without the token are bounded whatever they are doing (waiting for a
// first request, or served and kept open): past the bound a new one is refused at its first
// request unless that carries the token, and a connection that ends makes room again.
TEST(BridgeSlots, AClientPastItsBoundIsRefusedUnlessItShowsTheToken) {
  BridgeLimits limits;
  limits.max_connections_per_client = 4;
  limits.head_timeout = 60s;  // the idle ones stay for the whole test
  LiveShell s({}, limits);
  const std::uint16_t port = s.shell->port();
  const std::string icon = head_of(s, "GET /sorvik.svg", "");
  auto idle_a = std::make_unique<RawConn>(port);
  RawConn idle_b(port), kept_a(port), kept_b(port);
  for (RawConn* kept : {&kept_a, &kept_b}) {
    kept->send(icon);
    const auto answer = kept->read_until_contains("</svg>", 10s);
    EXPECT_TRUE(answer.bytes.starts_with("HTTP/1.1 200 ")) << answer.bytes;
    EXPECT_FALSE(answer.closed);
  }
  RawConn beyond(port);
  beyond.send(icon);
  const auto refused = beyond.read_until_closed(10s);
  EXPECT_TRUE(refused.bytes.starts_with("HTTP/1.1 503 ")) << refused.bytes;
  EXPECT_TRUE(refused.closed);

  // The page's command finds room, and its connection stays for the next one.
  RawConn page(port);
  const std::string command =
      post_head(s, "X-Sorvik-Token: " + s.shell->token() + "\r\nContent-Length: 7\r\n") + R"({"n":1})";
  page.send(command);
  EXPECT_TRUE(page.read_until_contains(R"({"n":1})", 10s).bytes.starts_with("HTTP/1.1 200 "));
  page.send(command);
  EXPECT_TRUE(page.read_until_contains(R"({"n":1})", 10s).bytes.starts_with("HTTP/1.1 200 "));

  // One of the four goes: a new connection without the token is served again.
  idle_a.reset();
  bool served = false;
  for (int attempt = 0; attempt < 100 && !served; ++attempt) {
    RawConn again(port);
    again.send(icon);
    served = again.read_until_contains("</svg>", 10s).bytes.starts_with("HTTP/1.1 200 ");
  }
  EXPECT_TRUE(served);
}

// The page's script, as its HTML names it.
std::string script_path(const LiveShell& s) {
  const auto page = s.client().Get("/");
  const std::string html = page ? page->body : "";
  const auto at = html.find("src=\"/assets/");
  if (at == std::string::npos) return {};
  const auto start = at + 5;
  return html.substr(start, html.find('"', start) - start);
}

// A reply the peer does not take is dropped once its deadline has passed (the time-out plus its
// size at the least rate), with what was not taken; read at once, the same reply arrives whole.
TEST(BridgeSlots, AReplyNotTakenIsDroppedAfterItsDeadline) {
  BridgeLimits limits;
  limits.reply_timeout = 1s;
  limits.min_reply_rate = 1024 * 1024;
  LiveShell s({}, limits);
  const std::string script = script_path(s);
  ASSERT_FALSE(script.empty());
  const auto whole = s.client().Get(script.c_str());
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->status, 200);
  std::string requests;
  for (int i = 0; i < 12; ++i) requests += head_of(s, "GET " + script, "");
  RawConn stuck(s.shell->port(), 64 * 1024);  // takes nothing, and holds little
  stuck.send(requests);
  EXPECT_TRUE(stuck.wait_ended(30s));
  const auto answer = stuck.read_until_closed(10s);
  EXPECT_TRUE(answer.closed);
  EXPECT_LT(answer.bytes.size(), 12 * whole->body.size());
}

// Requests are served one at a time and a connection serves a bounded number: of five sent in
// one go, three are answered, the third saying the connection closes.
TEST(BridgeSlots, AConnectionServesABoundedNumberOfRequests) {
  BridgeLimits limits;
  limits.max_requests_per_connection = 3;
  LiveShell s({}, limits);
  std::string requests;
  for (int i = 0; i < 5; ++i) requests += head_of(s, "GET /sorvik.svg", "");
  RawConn conn(s.shell->port());
  conn.send(requests);
  const auto answer = conn.read_until_closed(10s);
  EXPECT_TRUE(answer.closed);
  std::size_t replies = 0;
  for (auto at = answer.bytes.find("HTTP/1.1 200 "); at != std::string::npos;
       at = answer.bytes.find("HTTP/1.1 200 ", at + 1)) {
    ++replies;
  }
  EXPECT_EQ(replies, 3u);
  EXPECT_EQ(answer.bytes.rfind("Connection: close"), answer.bytes.find("Connection: close"));
  EXPECT_NE(answer.bytes.rfind("Connection: close"), std::string::npos);
  EXPECT_GT(answer.bytes.rfind("Connection: close"), answer.bytes.rfind("Connection: keep-alive"));
}

// Slow readers: `count` connections, opened from the local addresses in turn by a thread that
// runs as `user`, each sending its requests in one go and then reading 1 KiB every 3 s; a
// connection the server ends is opened again.
class SlowReaders {
 public:
  SlowReaders(std::uint16_t port, std::string requests, std::size_t count, std::vector<std::string> addresses,
              uid_t user)
      : port_(port), requests_(std::move(requests)), addresses_(std::move(addresses)), user_(user), conns_(count) {
    thread_ = std::thread([this] { run(); });
  }
  ~SlowReaders() {
    stop_ = true;
    thread_.join();
    for (const Conn& c : conns_) {
      if (c.fd >= 0) ::close(c.fd);
    }
  }
  SlowReaders(const SlowReaders&) = delete;
  SlowReaders& operator=(const SlowReaders&) = delete;

  // Waits until every connection was opened once; false when they could not all be.
  bool wait_all_open(std::chrono::seconds wait) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return all_open_ || failed_; }) && !failed_;
  }
  // Connections whose first answer was a refusal (503).
  std::size_t refusals() {
    std::lock_guard lock(mu_);
    return refusals_;
  }

 private:
  struct Conn {
    int fd = -1;
    bool answered = false;
  };

  int open_one(std::size_t i) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, addresses_[i % addresses_.size()].c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool opened =
        ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
        ::send(fd, requests_.data(), requests_.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(requests_.size());
    if (opened) return fd;
    ::close(fd);
    return -1;
  }

  // Reads 1 KiB; false when the server has ended the connection.
  bool read_some(Conn& c) {
    char buf[1024];
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0 && !c.answered) {
      c.answered = true;
      std::lock_guard lock(mu_);
      refusals_ += std::string_view(buf, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 503 ") ? 1 : 0;
    }
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }

  void run() {
    // This thread alone takes the user's id (the raw call changes one thread), so its sockets
    // belong to that user.
    if (user_ != ::geteuid() && ::syscall(SYS_setresuid, -1, user_, -1) != 0) {
      std::lock_guard lock(mu_);
      failed_ = true;
      cv_.notify_all();
      return;
    }
    auto next_read = std::chrono::steady_clock::now() + 3s;
    while (!stop_) {
      bool all = true;
      for (std::size_t i = 0; i < conns_.size(); ++i) {
        if (conns_[i].fd < 0) conns_[i] = Conn{open_one(i), false};
        all = all && conns_[i].fd >= 0;
      }
      if (all) {
        std::lock_guard lock(mu_);
        all_open_ = true;
        cv_.notify_all();
      }
      if (std::chrono::steady_clock::now() >= next_read) {
        next_read += 3s;
        for (Conn& c : conns_) {
          if (c.fd < 0 || read_some(c)) continue;
          ::close(c.fd);
          c.fd = -1;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  const std::uint16_t port_;
  const std::string requests_;
  const std::vector<std::string> addresses_;
  const uid_t user_;
  std::vector<Conn> conns_;  // the reading thread's alone
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards all_open_, failed_ and refusals_
  std::condition_variable cv_;
  bool all_open_ = false;
  bool failed_ = false;
  std::size_t refusals_ = 0;
};

std::vector<std::string> loopback_addresses(int first, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back("127.0.0." + std::to_string(first + i));
  return out;
}

// 270 connections that each ask for the page's script 12 times in one go and read 1 KiB every
// 3 s (reopening those the server ends) hold no slot the page needs: its commands, with the
// token, are answered promptly meanwhile, from one address or many, from the page's own user or
// another; where the readers belong to another user, the page itself loads too.
TEST(BridgeSlots, SlowReadersDoNotLockThePageOut) {
  constexpr uid_t kOtherUser = 65534;
  struct Attack {
    std::string what;
    std::vector<std::string> addresses;
    uid_t user;
    std::size_t per_client;  // the bound of a client's connections without the token
    bool bounded;            // the readers past the bound are refused
  };
  const Attack attacks[] = {
      {"one address, the page's own user", {"127.0.0.1"}, ::geteuid(), 32, true},
      {"30 addresses, another user", loopback_addresses(2, 30), kOtherUser, 32, true},
      {"30 addresses, no bound below the total", loopback_addresses(2, 30), ::geteuid(), 100'000, false},
  };
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.what);
    if (attack.user != ::geteuid() && ::geteuid() != 0) {
      std::fprintf(stderr, "skipped (needs root to act as another user): %s\n", attack.what.c_str());
      continue;
    }
    BridgeLimits limits;
    limits.max_connections_per_client = attack.per_client;
    LiveShell s({}, limits);
    const std::string script = script_path(s);
    ASSERT_FALSE(script.empty());
    std::string requests;
    for (int i = 0; i < 12; ++i) requests += head_of(s, "GET " + script, "");
    SlowReaders readers(s.shell->port(), requests, 270, attack.addresses, attack.user);
    ASSERT_TRUE(readers.wait_all_open(30s));
    std::this_thread::sleep_for(1s);
    for (int i = 0; i < 16; ++i) {
      auto c = s.client();
      c.set_connection_timeout(3, 0);
      c.set_read_timeout(3, 0);
      auto headers = s.token_header();
      headers.emplace("Origin", "http://127.0.0.1:" + std::to_string(s.shell->port()));
      const auto res = c.Post("/ipc/echo", headers, json{{"n", i}}.dump(), "application/json");
      ASSERT_TRUE(res) << "command " << i << " was not answered";
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body, json({{"n", i}}).dump());
      std::this_thread::sleep_for(250ms);
    }
    if (attack.user != ::geteuid()) {
      const auto page = s.client().Get(script.c_str());
      ASSERT_TRUE(page);
      EXPECT_EQ(page->status, 200);
    }
    EXPECT_EQ(readers.refusals() > 0, attack.bounded) << readers.refusals();
  }
}

}  // namespace
}  // namespace sorvik::shell
