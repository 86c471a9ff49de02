// A headless shell running on a thread for tests over real HTTP on 127.0.0.1, raw connections
// to it (the bytes a browser or an attacker sends), and the requests the page sends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/shell/bridge_server.h"
#include "platform/shell/shell.h"

namespace sorvik::shell::test {

// A headless shell running its loop on a thread, with small commands of its own.
class LiveShell {
 public:
  explicit LiveShell(std::function<void(Shell&)> configure = {}, BridgeLimits limits = {}) {
    unsetenv("SORVIK_PORT");
    auto config = build_context();
    EXPECT_TRUE(config.has_value());
    config->bridge_limits = limits;
    auto made = Shell::create(*config, ShellMode::Headless);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().text());
    shell = *made;
    shell->set_command_handler([](CommandRequest r) {
      if (r.name == "echo")
        r.reply(true, r.args);
      else if (r.name == "boom")
        r.reply(false, "it failed");
      else if (r.name == "later")
        std::thread([reply = r.reply] {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          reply(true, "done");
        }).detach();
      else
        return false;
      return true;
    });
    shell->set_plugin_handler([](CommandRequest r) {
      if (r.name != "plugin:updater|check") return false;
      r.reply(true, nullptr);
      return true;
    });
    if (configure) configure(*shell);
    loop = std::thread([this] { code = shell->run(nullptr); });
  }
  ~LiveShell() { stop(0); }

  int stop(int exit_code) {
    if (loop.joinable()) {
      shell->exit(exit_code);
      loop.join();
    }
    return code;
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", shell->port());
    c.set_read_timeout(10, 0);
    return c;
  }
  httplib::Headers token_header() const { return {{"X-Sorvik-Token", shell->token()}}; }

  httplib::Result ipc(const std::string& name, const std::string& body = "{}") const {
    return client().Post(("/ipc/" + name).c_str(), token_header(), body, "application/json");
  }

  std::shared_ptr<Shell> shell;
  std::thread loop;
  int code = -1;
};

// A raw connection to the bridge: the bytes a browser or an attacker sends, and what comes back.
class RawConn {
 public:
  // receive_buffer: the kernel's receive buffer of this end (0: its own, which may grow large).
  explicit RawConn(std::uint16_t port, int receive_buffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConn() { ::close(fd_); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  bool connected() const { return connected_; }

  bool send(std::string_view data) const {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads until the server closes the connection or `wait` passes.
  struct Answer {
    std::string bytes;
    bool closed = false;
  };
  Answer read_until_closed(std::chrono::milliseconds wait) const { return read_until_contains({}, wait); }
  // Reads until the bytes hold `text` (never when it is empty), the server closes the connection
  // or `wait` passes.
  Answer read_until_contains(std::string_view text, std::chrono::milliseconds wait) const {
    Answer a;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!text.empty() && a.bytes.find(text) != std::string::npos) return a;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        a.closed = true;
        return a;
      }
      a.bytes.append(buf, static_cast<std::size_t>(n));
    }
    return a;
  }
  // Waits, reading nothing, until the server has ended the connection (its TCP state is no
  // longer established); false when `wait` passes first.
  bool wait_ended(std::chrono::milliseconds wait) const {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      tcp_info info{};
      socklen_t len = sizeof info;
      if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state != TCP_ESTABLISHED) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  bool connected_ = false;
};

// A request head: "METHOD /target", this shell's Host, the extra header lines, the blank line.
inline std::string head_of(const LiveShell& s, const std::string& request, const std::string& extra) {
  return request + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.shell->port()) + "\r\n" + extra + "\r\n";
}

inline std::string post_head(const LiveShell& s, const std::string& extra) {
  return head_of(s, "POST /ipc/echo", extra);
}

// A command as the page sends it: fetch() with the token header, from the page's own origin.
inline httplib::Result page_command(const LiveShell& s, int n) {
  auto c = s.client();
  c.set_read_timeout(5, 0);
  c.set_connection_timeout(5, 0);
  auto headers = s.token_header();
  headers.emplace("Origin", "http://127.0.0.1:" + std::to_string(s.shell->port()));
  return c.Post("/ipc/echo", headers, nlohmann::json{{"n", n}}.dump(), "application/json");
}

}  // namespace sorvik::shell::test
