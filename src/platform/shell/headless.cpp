// The headless form of the shell: the page and its command bridge served over HTTP on
// 127.0.0.1 (the bounded server of bridge_server.h), guarded by a per-start token and by Host
// and Origin checks made on the request's head before its body is read; the window's show,
// hide and focus are recorded for GET /window.
#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <thread>

#include <fmt/format.h>
#include <sodium.h>

#include "platform/shell/bridge_server.h"
#include "platform/shell/clipboard_formats.h"
#include "platform/shell/page_server.h"
#include "platform/shell/shell_impl.h"

namespace sorvik::shell {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Set by SIGTERM and SIGINT while the headless loop runs; the loop turns it into an exit request.
volatile std::sig_atomic_t g_stop_signal = 0;
extern "C" void on_stop_signal(int) { g_stop_signal = 1; }

constexpr std::size_t kMaxEvals = 32;
constexpr std::size_t kMaxRecords = 32;
// A failed command's kind travels in this header beside its text.
constexpr const char* kErrorKindHeader = "X-Sorvik-Error-Kind";

// One open event stream.
struct Subscriber {
  std::mutex mu;  // guards items and closed
  std::condition_variable cv;
  std::deque<std::string> items;
  bool closed = false;
};

// One command in flight: the reply the HTTP thread waits for.
struct Pending {
  std::mutex mu;  // guards every field below
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  std::string body;
  std::string kind;  // a failure's machine-readable kind
};

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

class HeadlessBackend final : public Backend {
 public:
  explicit HeadlessBackend(Shell::Impl& impl) : impl_(impl), server_(impl.config.bridge_limits) {}

  ~HeadlessBackend() override { stop_server(); }

  Status bind() {
    std::uint16_t wanted = impl_.config.port;
    if (wanted == 0) {
      auto env = port_from_environment();
      if (env && *env == 0) return fail(AppError::shell("SORVIK_PORT is not a port number"));
      if (env) wanted = *env;
    }
    auto port = server_.bind(wanted);
    if (!port) return fail(port.error());
    port_ = *port;
    token_ = random_hex16();
    host_ = fmt::format("127.0.0.1:{}", port_);
    origin_ = "http://" + host_;
    impl_.port = port_;
    impl_.token = token_;
    impl_.page_url = fmt::format("{}/#{}", origin_, token_);
    return {};
  }

  void post(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

  void start() override {
    // Stop signals are caught from before the address is printed, so that a signal sent by
    // whoever read the address always ends in the close sequence.
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    g_stop_signal = 0;
    sigaction(SIGTERM, &sa, &old_term_);
    sigaction(SIGINT, &sa, &old_int_);
    server_.start([this](const HttpRequest& head) { return check_head(head); },
                  [this](const HttpRequest& req, HttpResponse& res) { route(req, res); });
    std::printf("Sorvik page: %s\n", impl_.page_url.c_str());
    std::fflush(stdout);
  }

  void run_loop() override {
    while (true) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 200ms, [&] { return quit_ || !queue_.empty() || g_stop_signal; });
        if (quit_) break;
        if (!queue_.empty()) {
          fn = std::move(queue_.front());
          queue_.pop_front();
        }
      }
      if (g_stop_signal) {
        g_stop_signal = 0;
        impl_.request_exit(std::nullopt);
      }
      if (fn) run_guarded(fn);
    }
    sigaction(SIGTERM, &old_term_, nullptr);
    sigaction(SIGINT, &old_int_, nullptr);
    stop_server();
  }

  void quit() override {
    std::lock_guard lock(mu_);
    quit_ = true;
    cv_.notify_one();
  }

  void show() override {
    std::lock_guard lock(wmu_);
    window_.visible = true;
  }
  void hide() override {
    std::lock_guard lock(wmu_);
    window_.visible = false;
    window_.focused = false;
  }
  void focus() override {
    std::lock_guard lock(wmu_);
    window_.focused = window_.visible;
  }
  void unminimize() override {}
  WindowState state() const override {
    std::lock_guard lock(wmu_);
    return window_;
  }

  void deliver_event(const std::string& name, const std::string& payload_json) override {
    auto item = fmt::format("event: {}\ndata: {}\n\n", name, payload_json);
    std::lock_guard lock(smu_);
    for (auto& s : subs_) {
      std::lock_guard slock(s->mu);
      s->items.push_back(item);
      s->cv.notify_one();
    }
  }

  void eval(const std::string& script) override {
    std::lock_guard lock(wmu_);
    evals_.push_back(script);
    if (evals_.size() > kMaxEvals) evals_.pop_front();
  }

  void pick_folder(const FolderDialog& d, ReplyFn reply) override {
    json answer = take_answer({{"kind", "folder"}, {"title", d.title}, {"folder", d.folder}});
    reply(true, answer);
  }

  // A queued number picks that button (true the first one); anything else closes the box.
  std::optional<std::size_t> message_dialog(const WindowServices::MessageDialog& d) override {
    const json answer = take_answer({{"kind", "message"},
                                     {"title", d.title},
                                     {"text", d.text},
                                     {"level", level_name(d.kind)},
                                     {"buttons", d.buttons}});
    const std::size_t buttons = std::max<std::size_t>(d.buttons.size(), 1);
    if (answer.is_boolean()) return answer.get<bool>() ? std::optional<std::size_t>(0) : std::nullopt;
    if (answer.is_number_unsigned() && answer.get<std::size_t>() < buttons) return answer.get<std::size_t>();
    return std::nullopt;
  }

  // A queued text is the chosen file; anything else cancels.
  Result<std::optional<std::string>> save_dialog(const WindowServices::SaveDialog& d) override {
    const json answer = take_answer({{"kind", "save"},
                                     {"title", d.title},
                                     {"name", d.suggested_name},
                                     {"filter", {d.filter_name, d.filter_ext}},
                                     {"folder", d.folder}});
    if (answer.is_string()) return std::optional<std::string>(answer.get<std::string>());
    return std::optional<std::string>{};
  }

  Status set_clipboard_files(const std::vector<std::string>& uris) override {
    std::lock_guard lock(wmu_);
    clipboard_ = {{"text/uri-list", uri_list_text(uris)},
                  {"x-special/gnome-copied-files", gnome_copied_files_text(uris)}};
    return {};
  }

  Status start_file_drag(const std::vector<std::string>& uris) override {
    std::lock_guard lock(wmu_);
    drags_.push_back(uri_list_text(uris));
    if (drags_.size() > kMaxRecords) drags_.pop_front();
    return {};
  }

  // A queued number picks that item; anything else dismisses the menu.
  Status popup_menu(const std::vector<std::string>& labels, double x, double y,
                    std::function<void(std::size_t)> chosen) override {
    const json answer = take_answer({{"kind", "menu"}, {"items", labels}, {"x", x}, {"y", y}});
    if (answer.is_number_unsigned() && answer.get<std::size_t>() < labels.size()) {
      const auto index = answer.get<std::size_t>();
      post([chosen = std::move(chosen), index] { chosen(index); });
    }
    return {};
  }

 private:
  static std::string_view level_name(WindowServices::MessageKind kind) {
    switch (kind) {
      case WindowServices::MessageKind::Info: return "info";
      case WindowServices::MessageKind::Warning: return "warning";
      case WindowServices::MessageKind::Error: return "error";
    }
    return "info";
  }

  // Records a dialog or menu shown and takes the next queued answer (null when none).
  json take_answer(json shown) {
    std::lock_guard lock(wmu_);
    dialogs_.push_back(std::move(shown));
    if (dialogs_.size() > kMaxRecords) dialogs_.pop_front();
    if (dialog_answers_.empty()) return nullptr;
    json answer = std::move(dialog_answers_.front());
    dialog_answers_.pop_front();
    return answer;
  }

  static void run_guarded(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[shell] task failed: %s\n", e.what());
    }
  }

  void stop_server() {
    if (stopped_.exchange(true)) return;
    {
      std::lock_guard lock(smu_);
      for (auto& s : subs_) {
        std::lock_guard slock(s->mu);
        s->closed = true;
        s->cv.notify_all();
      }
    }
    {
      std::lock_guard lock(pmu_);
      for (auto& p : pending_) {
        std::lock_guard plock(p->mu);
        p->cv.notify_all();
      }
    }
    server_.stop();
  }

  bool token_ok(const HttpRequest& req) const {
    std::string given = req.header("x-sorvik-token");
    if (given.empty()) given = req.query_param("token");
    return same_secret(given, token_);
  }

  static void refuse(HttpResponse& res, int status, std::string_view text) {
    res.status = status;
    res.content_type = "application/json";
    res.body = json(std::string(text)).dump();
  }

  static HttpResponse refusal(int status, std::string_view text) {
    HttpResponse res;
    refuse(res, status, text);
    return res;
  }

  // The requests that carry a body: a command's arguments and a test's dialog answer. Every
  // other request announcing one is refused before a byte of it is read.
  static bool takes_body(const HttpRequest& req) {
    return req.method == "POST" && (req.path.starts_with("/ipc/") || req.path == "/dialog");
  }

  // Every request, on its head alone: only this address may be named, only this page may call,
  // and only a request that takes a body may announce one. A refused request's body is never
  // read. A request with the token is trusted: the server keeps room for it.
  HeadVerdict check_head(const HttpRequest& req) const {
    if (req.header("host") != host_) return {refusal(403, "forbidden host")};
    if (req.has_header("origin") && req.header("origin") != origin_) return {refusal(403, "forbidden origin")};
    if (req.announced_length > 0 && !takes_body(req)) return {refusal(400, "this request takes no body")};
    const bool token = token_ok(req);
    const bool guarded = req.path.starts_with("/ipc/") || req.path == "/events" || req.path.starts_with("/window") ||
                         req.path == "/dialog";
    if (guarded && !token) return {refusal(403, "forbidden")};
    return {std::nullopt, token};
  }

  void route(const HttpRequest& req, HttpResponse& res) {
    const bool get = req.method == "GET";
    const bool post = req.method == "POST";
    if (post && req.path.starts_with("/ipc/") && req.path.size() > 5) return on_ipc(req.path.substr(5), req, res);
    if (get && req.path == "/events") return on_events(res);
    if (get && req.path == "/window") return on_window(res);
    if (post && req.path == "/window/close") return on_close_request(res);
    if (post && req.path == "/dialog") return on_dialog(req, res);
    if (get) return on_page(req, res);
    refuse(res, 404, "not found");
  }

  void on_window(HttpResponse& res) {
    json body;
    {
      std::lock_guard lock(wmu_);
      body = {{"visible", window_.visible},
              {"focused", window_.focused},
              {"evaluated", json(std::vector<std::string>(evals_.begin(), evals_.end()))},
              {"dialogs", json(std::vector<json>(dialogs_.begin(), dialogs_.end()))},
              {"clipboard", clipboard_},
              {"drags", json(std::vector<std::string>(drags_.begin(), drags_.end()))}};
    }
    res.body = body.dump();
  }

  void on_dialog(const HttpRequest& req, HttpResponse& res) {
    auto body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("answer")) return refuse(res, 400, "expected {\"answer\": ...}");
    std::lock_guard lock(wmu_);
    dialog_answers_.push_back(body["answer"]);
    res.body = "null";
  }

  void on_page(const HttpRequest& req, HttpResponse& res) {
    auto page = serve_page_file(impl_.config, req.path, origin_);
    res.status = page.status;
    if (!page.csp.empty()) res.set_header("Content-Security-Policy", page.csp);
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.content_type = page.mime;
    res.body = std::move(page.body);
  }

  // Runs a task on the event loop and waits for its completion; false when the loop ended.
  bool wait_for(const std::shared_ptr<Pending>& p) {
    {
      std::lock_guard lock(pmu_);
      pending_.push_back(p);
    }
    std::unique_lock lock(p->mu);
    while (!p->done && !stopped_) p->cv.wait_for(lock, 500ms);
    bool done = p->done;
    lock.unlock();
    std::lock_guard plock(pmu_);
    std::erase(pending_, p);
    return done;
  }

  static void finish(const std::shared_ptr<Pending>& p, bool ok, std::string body, std::string_view kind = {}) {
    std::lock_guard lock(p->mu);
    p->done = true;
    p->ok = ok;
    p->body = std::move(body);
    p->kind = kind;
    p->cv.notify_all();
  }

  void on_ipc(const std::string& name, const HttpRequest& req, HttpResponse& res) {
    json args = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
    if (args.is_discarded()) return refuse(res, 400, "the body is not JSON");
    auto p = std::make_shared<Pending>();
    CommandRequest request{name, std::move(args), [p](bool ok, ojson value, std::string_view kind) {
                             finish(p, ok, value.dump(-1, ' ', false, json::error_handler_t::replace), kind);
                           }};
    post([this, request = std::move(request)]() mutable {
      impl_.handle(std::move(request), impl_.config.window.label, true);
    });
    if (!wait_for(p)) return refuse(res, 503, "the shell is closing");
    res.status = p->ok ? 200 : 400;
    if (!p->ok) res.set_header(kErrorKindHeader, p->kind);
    // Never compressed: over the loopback compression only costs time (Brotli at its default
    // quality took 200 to 400 ms for a page of 300 rows, longer than the search itself).
    res.content_type = "application/json; charset=utf-8";
    res.body = std::move(p->body);
  }

  void on_close_request(HttpResponse& res) {
    auto p = std::make_shared<Pending>();
    post([this, p] {
      bool closed = impl_.close_requested();
      if (closed) {
        hide();
        finish(p, true, "true");
        impl_.request_exit(std::nullopt);
        return;
      }
      finish(p, true, "false");
    });
    if (!wait_for(p)) return refuse(res, 503, "the shell is closing");
    res.body = p->body;
  }

  void on_events(HttpResponse& res) {
    auto sub = std::make_shared<Subscriber>();
    sub->items.push_back(": connected\n\n");
    {
      std::lock_guard lock(smu_);
      if (stopped_) return refuse(res, 503, "the shell is closing");
      subs_.push_back(sub);
    }
    res.content_type = "text/event-stream";
    res.set_header("Cache-Control", "no-store");
    res.stream = [sub](std::string& out) {
      std::unique_lock lock(sub->mu);
      sub->cv.wait_for(lock, 15s, [&] { return !sub->items.empty() || sub->closed; });
      if (sub->closed) return false;
      if (sub->items.empty()) out = ": keep-alive\n\n";
      while (!sub->items.empty()) {
        out += sub->items.front();
        sub->items.pop_front();
      }
      return true;
    };
    res.on_end = [this, sub] {
      std::lock_guard lock(smu_);
      std::erase(subs_, sub);
    };
  }

  Shell::Impl& impl_;
  BridgeServer server_;
  struct sigaction old_term_ {}, old_int_ {};
  std::atomic<bool> stopped_{false};
  std::uint16_t port_ = 0;
  std::string token_, host_, origin_;

  std::mutex mu_;  // guards queue_ and quit_: work posted to the loop thread
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;

  mutable std::mutex wmu_;  // guards window_, evals_, dialog_answers_, dialogs_, clipboard_ and drags_
  WindowState window_;
  std::deque<std::string> evals_;
  std::deque<json> dialog_answers_;
  std::deque<json> dialogs_;       // dialogs and menus shown, newest last
  json clipboard_ = nullptr;       // the file list on the clipboard, by format
  std::deque<std::string> drags_;  // file lists dragged out

  std::mutex smu_;  // guards subs_
  std::vector<std::shared_ptr<Subscriber>> subs_;
  std::mutex pmu_;  // guards pending_
  std::vector<std::shared_ptr<Pending>> pending_;
};

}  // namespace

std::optional<std::uint16_t> port_from_environment() {
  const char* v = std::getenv("SORVIK_PORT");
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  long p = std::strtol(v, &end, 10);
  if (*end != '\0' || p <= 0 || p > 65535) return std::uint16_t{0};  // invalid: refused by bind
  return static_cast<std::uint16_t>(p);
}

Result<std::unique_ptr<Backend>> make_headless_backend(Shell::Impl& impl) {
  auto backend = std::make_unique<HeadlessBackend>(impl);
  if (auto st = backend->bind(); !st) return fail(st.error());
  return std::unique_ptr<Backend>(std::move(backend));
}

}  // namespace sorvik::shell
