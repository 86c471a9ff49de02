// The headless shell over real HTTP on 127.0.0.1: the token, Host and Origin guards, command
// replies, the refusal texts, events as server-sent events, the recorded window, close and
// exit requests, the setup hook and the page with its policy.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include <httplib.h>

#include "platform/shell/shell.h"
#include "live_shell.h"

namespace sorvik::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::LiveShell;

TEST(HeadlessShell, PrintsAddressWithFreshToken) {
  LiveShell a, b;
  // The token sits in the fragment, which a browser keeps to itself and does not send with the
  // request for the page.
  EXPECT_EQ(a.shell->page_url(), "http://127.0.0.1:" + std::to_string(a.shell->port()) + "/#" + a.shell->token());
  EXPECT_EQ(a.shell->token().size(), 32u);
  EXPECT_EQ(a.shell->token().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a.shell->token(), b.shell->token());
  // Both shells are alive at once, and LiveShell clears SORVIK_PORT, so each has to get a port of
  // its own.
  EXPECT_NE(a.shell->port(), b.shell->port());
}

TEST(HeadlessShell, RefusesRequestsWithoutTokenOrFromElsewhere) {
  LiveShell s;
  auto port = std::to_string(s.shell->port());
  std::string wrong(32, '0');
  struct Case { std::string what, method, path; httplib::Headers headers; };
  // Each case breaks one rule and is otherwise in order: the Host and Origin cases on guarded
  // paths carry the right token. "localhost" is refused although it leads to the same machine, and
  // a page file, which needs no token, is still held to the Host rule.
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
    // A refusal has to be an HTTP answer; a dropped connection would leave no result to read the
    // status from.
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
  // LiveShell's own handlers answer echo, later, boom and the updater check. An empty body counts
  // as an empty object, and a percent-encoded name means the same command. The texts tell two
  // refusals apart: set_size is stopped by the ACL, while plugin:path|join is reported as not
  // found.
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
    // Parsing without exceptions turns a body that is not JSON into a discarded value, which
    // equals none of the expected ones, so the case fails with its text instead of throwing.
    EXPECT_EQ(json::parse(res->body, nullptr, false), k.value) << k.name << ": " << res->body;
  }
  auto bad = s.ipc("echo", "{not json");
  ASSERT_TRUE(bad);
  // Only the status is checked here, so the wording of the parse error is free to change.
  EXPECT_EQ(bad->status, 400);
}

TEST(HeadlessShell, CommandRepliesAreNeverCompressed) {
  // A browser asks for Brotli; compressing a large reply at the server's default quality took
  // longer than the search that produced it.
  LiveShell s;
  auto headers = s.token_header();
  headers.emplace("Accept-Encoding", "gzip, deflate, br");
  // One repeated letter compresses extremely well, so a server that compressed replies at all
  // would have every reason to do it here.
  const std::string big = json{{"rows", std::string(200'000, 'r')}}.dump();
  auto res = s.client().Post("/ipc/echo", headers, big, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The header has to be checked as well as the body, since an HTTP client can decode a compressed
  // reply on its own and the bodies would still be equal.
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
  // An answer is used up by the dialog that takes it; with the queue empty, the same command
  // replies null, as for a cancelled dialog.
  EXPECT_EQ(json::parse(s.ipc("plugin:dialog|open")->body), nullptr);
}

TEST(HeadlessShell, WindowServicesAnswerFromTheQueueAndAreRecorded) {
  LiveShell s;
  auto ws = s.shell->window_services();
  // The answer is pasted in as raw JSON, so a path needs its own quotes while a button or menu
  // index is a bare number. The ASSERT leaves only this lambda, not the test.
  auto queue = [&](const std::string& answer) {
    auto r = s.client().Post(("/dialog?token=" + s.shell->token()).c_str(), R"({"answer":)" + answer + "}",
                             "application/json");
    ASSERT_TRUE(r && r->status == 200);
  };
  queue(R"("/tmp/picked")");
  EXPECT_EQ(json::parse(s.ipc("plugin:dialog|open")->body), "/tmp/picked");
  // Picking a folder covers exactly that path; its parent does not count as picked.
  EXPECT_TRUE(ws->folder_was_picked("/tmp/picked"));
  EXPECT_FALSE(ws->folder_was_picked("/tmp"));

  // The answer is an index into the buttons, here 1 for "Cancel".
  queue("1");
  EXPECT_EQ(ws->message_dialog({"Sorvik", "Open it?", WindowServices::MessageKind::Warning, {"Open", "Cancel"}}),
            std::optional<std::size_t>(1));
  EXPECT_EQ(ws->message_dialog({"Sorvik", "Again?", WindowServices::MessageKind::Warning, {"Open", "Cancel"}}),
            std::nullopt);  // nothing queued: closed
  queue(R"("/tmp/out.csv")");
  // There are two layers: value() unwraps the success of the call, and the optional inside holds
  // the chosen path.
  EXPECT_EQ(ws->save_dialog({"Export", "r.csv", "CSV", "csv", "/tmp"}).value(), std::optional<std::string>("/tmp/out.csv"));

  ASSERT_TRUE(ws->set_clipboard_files({"file:///a%20b", "file:///c"}));
  ASSERT_TRUE(ws->start_file_drag({"file:///d"}));
  // The menu reports its choice through a callback rather than a return value. The callback holds
  // picked by reference, so the test waits on the future before it goes on.
  std::promise<std::size_t> picked;
  queue("2");
  ASSERT_TRUE(ws->popup_menu({"Open", "Copy", "Properties"}, 10, 20, [&](std::size_t i) { picked.set_value(i); }));
  EXPECT_EQ(picked.get_future().get(), 2u);

  auto window = json::parse(s.client().Get(("/window?token=" + s.shell->token()).c_str())->body);
  // The same two files in two formats: the URI list ends every line with CRLF, the last included,
  // while the other starts with the word "copy" and puts a bare LF between lines with none at the
  // end.
  EXPECT_EQ(window["clipboard"]["text/uri-list"], "file:///a%20b\r\nfile:///c\r\n");
  EXPECT_EQ(window["clipboard"]["x-special/gnome-copied-files"], "copy\nfile:///a%20b\nfile:///c");
  EXPECT_EQ(window["drags"], json::array({"file:///d\r\n"}));
  const auto& dialogs = window["dialogs"];
  // In order: the folder dialog, two messages, the save dialog and the menu. The second message is
  // recorded although nothing answered it, which is why the save dialog has index 3.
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
  // The stream stays open, so it is read on its own thread. The receiver returns false once the
  // second event shows up, which ends the request and lets the thread be joined.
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
    // The predicate searches everything received so far, so text that arrived before the wait
    // began is found too.
    return cv.wait_for(lock, 10s, [&] { return received.find(text) != std::string::npos; });
  };
  // Emitting only after the greeting makes sure the stream is attached; an event sent earlier
  // could be missed.
  ASSERT_TRUE(wait_for(": connected"));
  auto id = s.ipc("plugin:event|listen", R"({"event":"first","target":{"kind":"Any"},"handler":1})");
  ASSERT_EQ(id->status, 200);
  EXPECT_TRUE(json::parse(id->body).is_number_integer());
  s.shell->emit("first", {{"folder_id", 7}, {"name", "문서"}});
  ASSERT_TRUE(wait_for("event: first\n"));
  // Nothing listens for "second", yet it has to reach the stream: delivery there does not hang on
  // a prior listen. It also shows that the page can emit, not just the shell.
  auto emitted = s.ipc("plugin:event|emit", R"({"event":"second","payload":[1,2]})");
  ASSERT_EQ(emitted->status, 200);
  ASSERT_TRUE(wait_for("event: second\ndata: [1,2]\n\n"));
  // After the join no other thread touches received, so it is read below without the lock.
  reader.join();
  // Payloads travel as ASCII JSON, one data line per event.
  EXPECT_NE(received.find("event: first\ndata: {\"folder_id\":7,\"name\":\"\\ubb38\\uc11c\"}\n\n"), std::string::npos)
      << received;
  // The body of the listen reply is the bare id, so it can be pasted into the JSON as a number.
  // Leaving the id out, as in the next call, is an error.
  auto unlisten = s.ipc("plugin:event|unlisten", "{\"event\":\"first\",\"eventId\":" + id->body + "}");
  EXPECT_EQ(unlisten->status, 200);
  EXPECT_EQ(s.ipc("plugin:event|unlisten", R"({"event":"first"})")->status, 400);
}

TEST(HeadlessShell, WindowOperationsAreRecorded) {
  LiveShell s;
  // Each call fetches a new snapshot, so a result kept from before an operation does not show its
  // effect.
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
  // The headless window keeps the script text in its evaluated list, and the newest entry is last.
  s.shell->eval("window.dispatchEvent(new CustomEvent('sorvik-summon'))");
  s.shell->hide_window();
  settle();
  auto w = window();
  EXPECT_EQ(w["visible"], false);
  // Hiding also takes the focus away, although nothing asked for that separately.
  EXPECT_EQ(w["focused"], false);
  EXPECT_EQ(w["evaluated"].back(), "window.dispatchEvent(new CustomEvent('sorvik-summon'))");
}

TEST(HeadlessShell, CloseRequestAndExitRequests) {
  // The handlers hold these locals by reference and may run on the loop thread, hence the atomics
  // and the mutex. Declared before the shell, they are destroyed after it has stopped.
  std::atomic<int> closes{0};
  std::atomic<bool> prevent_close{true};
  std::vector<std::optional<int>> exits;
  std::mutex mu;
  // LiveShell calls this before it starts the loop, so both handlers are in place before any
  // request is handled.
  LiveShell s([&](Shell& sh) {
    // Returning true prevents the close, returning false lets it go ahead.
    sh.set_close_request_handler([&] {
      ++closes;
      return prevent_close.load();
    });
    sh.set_exit_request_handler([&](std::optional<int> code) {
      std::lock_guard lock(mu);
      exits.push_back(code);
      // The request has already been added, so a size of 1 means this is the first. Returning true
      // refuses the exit; one that carries a code is let through.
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
  // An exit with a code is put to the handler as well, which is why 3 is the second entry. The
  // loop is joined here, so the stop in the destructor finds nothing left to do.
  EXPECT_EQ(s.stop(3), 3);
  std::lock_guard lock(mu);
  ASSERT_EQ(exits.size(), 2u);
  EXPECT_EQ(exits[0], std::nullopt);
  EXPECT_EQ(exits[1], 3);
}

TEST(HeadlessShell, FailingSetupHookEndsWith101) {
  // These tests create the shell without LiveShell, so they must clear the port variable
  // themselves.
  unsetenv("SORVIK_PORT");
  auto made = Shell::create(*build_context(), ShellMode::Headless);
  ASSERT_TRUE(made);
  bool ran = false;
  (*made)->run_on_main([&] { ran = true; });
  // The work queued above is still waiting when the hook fails; run has to return 101 without
  // handling it.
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
  // Requested before the loop runs, the exit must neither get lost nor overtake the work queued
  // ahead of it: setup comes first, then the queued function, then the end with code 5.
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
    // No port is set in the address, so bind lets the system choose one and getsockname reads it
    // back, in network byte order.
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
    // The port is bound by create, not by run. The inner scope keeps this shell alive while the
    // second one tries the same port, and frees it afterwards.
    auto made = Shell::create(*build_context(), ShellMode::Headless);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ((*made)->port(), port);
    // The port is taken now: a second shell on it cannot start.
    EXPECT_FALSE(Shell::create(*build_context(), ShellMode::Headless).has_value());
  }
  // A value that is not a number makes creation fail instead of falling back to a free port.
  setenv("SORVIK_PORT", "http", 1);
  EXPECT_FALSE(Shell::create(*build_context(), ShellMode::Headless).has_value());
  unsetenv("SORVIK_PORT");
}

TEST(HeadlessShell, ServesThePageWithItsPolicy) {
  LiveShell s;
  // The page is fetched without a token, since a browser opening the address has no way to add the
  // header.
  auto res = s.client().Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  auto csp = res->get_header_value("Content-Security-Policy");
  // The policy has to name this shell's own origin with its actual port, which is only known once
  // the shell is bound.
  EXPECT_NE(csp.find("connect-src ipc: http://ipc.localhost http://127.0.0.1:" + std::to_string(s.shell->port())),
            std::string::npos)
      << csp;
  // The search text stops at the start of the nonce because the rest differs with every load.
  EXPECT_NE(csp.find("style-src 'self' 'unsafe-inline' 'nonce-"), std::string::npos) << csp;
  EXPECT_EQ(s.client().Get("/nothing-here.js")->status, 404);
}

}  // namespace
}  // namespace sorvik::shell
