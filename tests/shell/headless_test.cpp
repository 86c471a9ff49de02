// The headless shell over real HTTP on 127.0.0.1: the token, Host and Origin guards, command
// replies, the refusal texts, events as server-sent events, the recorded window, close and
// exit requests, and the setup hook.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include <httplib.h>

#include "core/memory.h"
#include "platform/shell/bridge_server.h"
#include "platform/shell/shell.h"

namespace sorvik::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A headless shell running its loop on a thread, with small commands of its own.
class LiveShell {
 public:
  explicit LiveShell(std::function<void(Shell&)> configure = {}) {
    unsetenv("SORVIK_PORT");
    auto config = build_context();
    EXPECT_TRUE(config.has_value());
    auto made = Shell::create(*config, ShellMode::Headless);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().text());
    shell = *made;
    shell->set_command_handler([](CommandRequest r) {
      if (r.name == "echo") r.reply(true, r.args);
      else if (r.name == "boom") r.reply(false, "it failed");
      else if (r.name == "later")
        std::thread([reply = r.reply] {
          std::this_thread::sleep_for(20ms);
          reply(true, "done");
        }).detach();
      else return false;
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

TEST(HeadlessShell, PrintsAddressWithFreshToken) {
  LiveShell a, b;
  EXPECT_EQ(a.shell->page_url(), "http://127.0.0.1:" + std::to_string(a.shell->port()) + "/#" + a.shell->token());
  EXPECT_EQ(a.shell->token().size(), 32u);
  EXPECT_EQ(a.shell->token().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a.shell->token(), b.shell->token());
  EXPECT_NE(a.shell->port(), b.shell->port());
}

TEST(HeadlessShell, RefusesRequestsWithoutTokenOrFromElsewhere) {
  LiveShell s;
  auto port = std::to_string(s.shell->port());
  std::string wrong(32, '0');
  struct Case { std::string what, method, path; httplib::Headers headers; };
  const Case cases[] = {
      {"ipc without token", "POST", "/ipc/echo", {}},
      {"ipc with wrong token", "POST", "/ipc/echo", {{"X-Sorvik-Token", wrong}}},
      {"ipc with short token", "POST", "/ipc/echo", {{"X-Sorvik-Token", s.shell->token().substr(0, 31)}}},
      {"events without token", "GET", "/events", {}},
      {"window with wrong token", "GET", "/window?token=" + wrong, {}},
      {"foreign host", "POST", "/ipc/echo", {{"X-Sorvik-Token", s.shell->token()}, {"Host", "localhost:" + port}}},
      {"rebound host on a page file", "GET", "/index.html", {{"Host", "attacker.example:" + port}}},
      {"foreign origin", "POST", "/ipc/echo", {{"X-Sorvik-Token", s.shell->token()}, {"Origin", "http://evil.example"}}},
      {"other port origin", "GET", "/window?token=" + s.shell->token(), {{"Origin", "http://127.0.0.1:1"}}},
  };
  for (const auto& k : cases) {
    auto c = s.client();
    auto res = k.method == "GET" ? c.Get(k.path.c_str(), k.headers)
                                 : c.Post(k.path.c_str(), k.headers, "{}", "application/json");
    ASSERT_TRUE(res) << k.what;
    EXPECT_EQ(res->status, 403) << k.what;
  }
  // The same origin is accepted.
  auto ok = s.client().Post("/ipc/echo", {{"X-Sorvik-Token", s.shell->token()}, {"Origin", "http://127.0.0.1:" + port}},
                            "{}", "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST(HeadlessShell, CommandRepliesAndRefusals) {
  LiveShell s;
  struct Case { std::string name, body; int status; json value; };
  const Case cases[] = {
      {"echo", R"({"a":[1,"가"]})", 200, json::parse(R"({"a":[1,"가"]})")},
      {"echo", "", 200, json::object()},
      {"later", "{}", 200, "done"},
      {"boom", "{}", 400, "it failed"},
      {"nope", "{}", 400, "Command nope not found"},
      {"plugin:app|version", "{}", 200, "9.34.5"},
      {"plugin%3Aapp%7Cversion", "{}", 200, "9.34.5"},
      {"plugin:updater|check", "{}", 200, nullptr},
      {"plugin:window|set_size", "{}", 400, "Command plugin:window|set_size not allowed by ACL"},
      {"plugin:autostart|enable", "{}", 400, "Command plugin:autostart|enable not allowed by ACL"},
      {"plugin:path|join", "{}", 400, "Command plugin:path|join not found"},
      {"plugin:dialog|open", R"({"options":{"directory":true,"multiple":false}})", 200, nullptr},
      {"echo", "[1,2]", 400, "invalid arguments of command \"echo\": expected a JSON object"},
  };
  for (const auto& k : cases) {
    auto res = s.ipc(k.name, k.body);
    ASSERT_TRUE(res) << k.name;
    EXPECT_EQ(res->status, k.status) << k.name;
    EXPECT_EQ(json::parse(res->body, nullptr, false), k.value) << k.name << ": " << res->body;
  }
  auto bad = s.ipc("echo", "{not json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

TEST(HeadlessShell, CommandRepliesAreNeverCompressed) {
  // A browser asks for Brotli; compressing a large reply at the server's default quality took
  // longer than the search that produced it.
  LiveShell s;
  auto headers = s.token_header();
  headers.emplace("Accept-Encoding", "gzip, deflate, br");
  const std::string big = json{{"rows", std::string(200'000, 'r')}}.dump();
  auto res = s.client().Post("/ipc/echo", headers, big, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(res->has_header("Content-Encoding")) << res->get_header_value("Content-Encoding");
  EXPECT_EQ(res->body, big);
}

TEST(HeadlessShell, DialogAnswersQueuedByTests) {
  LiveShell s;
  auto c = s.client();
  auto queued = c.Post(("/dialog?token=" + s.shell->token()).c_str(), R"({"answer":"/tmp/picked"})", "application/json");
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->status, 200);
  EXPECT_EQ(json::parse(s.ipc("plugin:dialog|open")->body), "/tmp/picked");
  EXPECT_EQ(json::parse(s.ipc("plugin:dialog|open")->body), nullptr);
}

TEST(HeadlessShell, WindowServicesAnswerFromTheQueueAndAreRecorded) {
  LiveShell s;
  auto ws = s.shell->window_services();
  auto queue = [&](const std::string& answer) {
    auto r = s.client().Post(("/dialog?token=" + s.shell->token()).c_str(), R"({"answer":)" + answer + "}",
                             "application/json");
    ASSERT_TRUE(r && r->status == 200);
  };
  queue(R"("/tmp/picked")");
  EXPECT_EQ(json::parse(s.ipc("plugin:dialog|open")->body), "/tmp/picked");
  EXPECT_TRUE(ws->folder_was_picked("/tmp/picked"));
  EXPECT_FALSE(ws->folder_was_picked("/tmp"));

  queue("1");
  EXPECT_EQ(ws->message_dialog({"Sorvik", "Open it?", WindowServices::MessageKind::Warning, {"Open", "Cancel"}}),
            std::optional<std::size_t>(1));
  EXPECT_EQ(ws->message_dialog({"Sorvik", "Again?", WindowServices::MessageKind::Warning, {"Open", "Cancel"}}),
            std::nullopt);  // nothing queued: closed
  queue(R"("/tmp/out.csv")");
  EXPECT_EQ(ws->save_dialog({"Export", "r.csv", "CSV", "csv", "/tmp"}).value(), std::optional<std::string>("/tmp/out.csv"));

  ASSERT_TRUE(ws->set_clipboard_files({"file:///a%20b", "file:///c"}));
  ASSERT_TRUE(ws->start_file_drag({"file:///d"}));
  std::promise<std::size_t> picked;
  queue("2");
  ASSERT_TRUE(ws->popup_menu({"Open", "Copy", "Properties"}, 10, 20, [&](std::size_t i) { picked.set_value(i); }));
  EXPECT_EQ(picked.get_future().get(), 2u);

  auto window = json::parse(s.client().Get(("/window?token=" + s.shell->token()).c_str())->body);
  EXPECT_EQ(window["clipboard"]["text/uri-list"], "file:///a%20b\r\nfile:///c\r\n");
  EXPECT_EQ(window["clipboard"]["x-special/gnome-copied-files"], "copy\nfile:///a%20b\nfile:///c");
  EXPECT_EQ(window["drags"], json::array({"file:///d\r\n"}));
  const auto& dialogs = window["dialogs"];
  ASSERT_EQ(dialogs.size(), 5u);
  EXPECT_EQ(dialogs[1]["text"], "Open it?");
  EXPECT_EQ(dialogs[1]["level"], "warning");
  EXPECT_EQ(dialogs[3]["name"], "r.csv");
  EXPECT_EQ(dialogs[3]["folder"], "/tmp");
  EXPECT_EQ(dialogs[4]["items"], json::array({"Open", "Copy", "Properties"}));
}

TEST(HeadlessShell, EventsReachTheStream) {
  LiveShell s;
  std::mutex mu;
  std::condition_variable cv;
  std::string received;
  std::thread reader([&] {
    auto c = s.client();
    c.Get(("/events?token=" + s.shell->token()).c_str(), [&](const char* data, size_t len) {
      std::lock_guard lock(mu);
      received.append(data, len);
      cv.notify_all();
      return received.find("event: second") == std::string::npos;
    });
  });
  auto wait_for = [&](const std::string& text) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return received.find(text) != std::string::npos; });
  };
  ASSERT_TRUE(wait_for(": connected"));
  auto id = s.ipc("plugin:event|listen", R"({"event":"first","target":{"kind":"Any"},"handler":1})");
  ASSERT_EQ(id->status, 200);
  EXPECT_TRUE(json::parse(id->body).is_number_integer());
  s.shell->emit("first", {{"folder_id", 7}, {"name", "문서"}});
  ASSERT_TRUE(wait_for("event: first\n"));
  auto emitted = s.ipc("plugin:event|emit", R"({"event":"second","payload":[1,2]})");
  ASSERT_EQ(emitted->status, 200);
  ASSERT_TRUE(wait_for("event: second\ndata: [1,2]\n\n"));
  reader.join();
  // Payloads travel as ASCII JSON, one data line per event.
  EXPECT_NE(received.find("event: first\ndata: {\"folder_id\":7,\"name\":\"\\ubb38\\uc11c\"}\n\n"), std::string::npos)
      << received;
  auto unlisten = s.ipc("plugin:event|unlisten", "{\"event\":\"first\",\"eventId\":" + id->body + "}");
  EXPECT_EQ(unlisten->status, 200);
  EXPECT_EQ(s.ipc("plugin:event|unlisten", R"({"event":"first"})")->status, 400);
}

TEST(HeadlessShell, WindowOperationsAreRecorded) {
  LiveShell s;
  auto window = [&] {
    auto res = s.client().Get(("/window?token=" + s.shell->token()).c_str());
    EXPECT_TRUE(res && res->status == 200);
    return json::parse(res->body);
  };
  auto settle = [&] {  // window operations run on the loop; a command round trip passes after them
    s.ipc("echo");
  };
  EXPECT_EQ(window()["visible"], false);
  s.shell->focus_window();  // a hidden window does not take the focus
  settle();
  EXPECT_EQ(window()["focused"], false);
  s.shell->show_window();
  s.shell->focus_window();
  settle();
  EXPECT_EQ(window()["visible"], true);
  EXPECT_EQ(window()["focused"], true);
  EXPECT_TRUE(s.shell->window_visible());
  s.shell->eval("window.dispatchEvent(new CustomEvent('sorvik-summon'))");
  s.shell->hide_window();
  settle();
  auto w = window();
  EXPECT_EQ(w["visible"], false);
  EXPECT_EQ(w["focused"], false);
  EXPECT_EQ(w["evaluated"].back(), "window.dispatchEvent(new CustomEvent('sorvik-summon'))");
}

TEST(HeadlessShell, CloseRequestAndExitRequests) {
  std::atomic<int> closes{0};
  std::atomic<bool> prevent_close{true};
  std::vector<std::optional<int>> exits;
  std::mutex mu;
  LiveShell s([&](Shell& sh) {
    sh.set_close_request_handler([&] {
      ++closes;
      return prevent_close.load();
    });
    sh.set_exit_request_handler([&](std::optional<int> code) {
      std::lock_guard lock(mu);
      exits.push_back(code);
      return !code.has_value() && exits.size() == 1;  // refuse the first code-less request only
    });
  });
  s.shell->show_window();
  auto close = [&] {
    auto res = s.client().Post(("/window/close?token=" + s.shell->token()).c_str(), "", "application/json");
    EXPECT_TRUE(res && res->status == 200);
    return json::parse(res->body);
  };
  EXPECT_EQ(close(), false);  // prevented: the window stays
  EXPECT_TRUE(s.shell->window_visible());
  prevent_close = false;
  EXPECT_EQ(close(), true);  // closes; the code-less exit request is refused, the loop goes on
  EXPECT_FALSE(s.shell->window_visible());
  EXPECT_EQ(s.ipc("echo")->status, 200);
  EXPECT_EQ(closes, 2);
  EXPECT_EQ(s.stop(3), 3);
  std::lock_guard lock(mu);
  ASSERT_EQ(exits.size(), 2u);
  EXPECT_EQ(exits[0], std::nullopt);
  EXPECT_EQ(exits[1], 3);
}

TEST(HeadlessShell, FailingSetupHookEndsWith101) {
  unsetenv("SORVIK_PORT");
  auto made = Shell::create(*build_context(), ShellMode::Headless);
  ASSERT_TRUE(made);
  bool ran = false;
  (*made)->run_on_main([&] { ran = true; });
  int code = (*made)->run([] { return Status(fail(AppError::msg("failed to create fresh database"))); });
  EXPECT_EQ(code, 101);
  EXPECT_FALSE(ran) << "no event is handled after a failed setup";
}

TEST(HeadlessShell, SetupHookRunsBeforeQueuedWork) {
  unsetenv("SORVIK_PORT");
  auto made = Shell::create(*build_context(), ShellMode::Headless);
  ASSERT_TRUE(made);
  auto shell = *made;
  std::vector<std::string> order;
  shell->run_on_main([&] { order.push_back("queued"); });
  shell->exit(5);
  int code = shell->run([&]() -> Status {
    order.push_back("setup");
    return {};
  });
  EXPECT_EQ(code, 5);
  EXPECT_EQ(order, (std::vector<std::string>{"setup", "queued"}));
}

TEST(HeadlessShell, PortFromTheEnvironment) {
  int port = 0;  // a free port: bound by the system, then let go
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    ::close(fd);
  }
  setenv("SORVIK_PORT", std::to_string(port).c_str(), 1);
  {
    auto made = Shell::create(*build_context(), ShellMode::Headless);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ((*made)->port(), port);
    // The port is taken now: a second shell on it cannot start.
    EXPECT_FALSE(Shell::create(*build_context(), ShellMode::Headless).has_value());
  }
  setenv("SORVIK_PORT", "http", 1);
  EXPECT_FALSE(Shell::create(*build_context(), ShellMode::Headless).has_value());
  unsetenv("SORVIK_PORT");
}

// A raw connection to the bridge: the bytes a browser or an attacker sends, and what comes back.
class RawConn {
 public:
  explicit RawConn(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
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
  Answer read_until_closed(std::chrono::milliseconds wait) const {
    Answer a;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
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

 private:
  int fd_;
  bool connected_ = false;
};

// A request head: "METHOD /target", this shell's Host, the extra header lines, the blank line.
std::string head_of(const LiveShell& s, const std::string& request, const std::string& extra) {
  return request + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.shell->port()) + "\r\n" + extra + "\r\n";
}

std::string post_head(const LiveShell& s, const std::string& extra) { return head_of(s, "POST /ipc/echo", extra); }

// A command as the page sends it: fetch() with the token header, from the page's own origin.
httplib::Result page_command(const LiveShell& s, int n) {
  auto c = s.client();
  c.set_read_timeout(5, 0);
  c.set_connection_timeout(5, 0);
  auto headers = s.token_header();
  headers.emplace("Origin", "http://127.0.0.1:" + std::to_string(s.shell->port()));
  return c.Post("/ipc/echo", headers, json{{"n", n}}.dump(), "application/json");
}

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
    EXPECT_TRUE(answer.bytes.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << c.what << ": " << answer.bytes;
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
  std::vector<bool> refused(slow.size(), false);
  std::size_t busy = 0;
  for (int round = 0; round < 200 && busy < 4; ++round) {
    for (std::size_t i = 0; i < slow.size(); ++i) {
      if (refused[i]) continue;
      const auto answer = slow[i]->read_until_closed(10ms);
      if (answer.closed) {
        EXPECT_TRUE(answer.bytes.starts_with("HTTP/1.1 503 ")) << answer.bytes;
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

// One client's connections that have not sent their head are bounded: opening more drops its
// oldest ones at once, while a connection busy with a command is never dropped.
TEST(HeadlessShell, AClientsIdleConnectionsAreBounded) {
  LiveShell s;
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<RawConn>(s.shell->port()));
  // The first ones go (the bound is 32); the newest stay open.
  EXPECT_TRUE(idle.front()->read_until_closed(3s).closed);
  EXPECT_FALSE(idle.back()->read_until_closed(300ms).closed);
  auto res = s.ipc("echo", "{\"still\":true}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(HeadlessShell, ServesThePageWithItsPolicy) {
  LiveShell s;
  auto res = s.client().Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  auto csp = res->get_header_value("Content-Security-Policy");
  EXPECT_NE(csp.find("connect-src ipc: http://ipc.localhost http://127.0.0.1:" + std::to_string(s.shell->port())),
            std::string::npos)
      << csp;
  EXPECT_NE(csp.find("style-src 'self' 'unsafe-inline' 'nonce-"), std::string::npos) << csp;
  EXPECT_EQ(s.client().Get("/nothing-here.js")->status, 404);
}

}  // namespace
}  // namespace sorvik::shell
