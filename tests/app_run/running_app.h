// One run of the desktop program in its headless form, as the start-to-close tests drive it: the
// program started with an environment of the test's, its page address read from standard output,
// commands sent as the page sends them, and its end awaited within a bound. Standard error goes
// to a file when the test names one. The destructor kills a run the test did not end (a run
// whose thread is stuck in a stalled mount is only waited for a moment).
#pragma once

#include <httplib.h>
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/testing.h"

namespace sorvik::testing {

// A port on 127.0.0.1 that nothing listens on now, for a fixed SORVIK_PORT.
inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

class RunningApp {
 public:
  using Clock = std::chrono::steady_clock;

  RunningApp(const char* program, const std::map<std::string, std::string>& env, std::filesystem::path err = {})
      : err_(std::move(err)) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      if (!err_.empty()) {
        const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(e, 2);
      }
      ::close(out[0]);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      ::execl(program, program, "--hidden", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~RunningApp() {
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      (void)ended_within(std::chrono::seconds(2));
    }
  }
  RunningApp(const RunningApp&) = delete;
  RunningApp& operator=(const RunningApp&) = delete;

  // Reads the page line ("Sorvik page: http://127.0.0.1:PORT/#TOKEN") within `limit`.
  bool serving(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = Clock::now() + limit;
    std::string line;
    while (Clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char c;
      if (::read(out_, &c, 1) != 1) return false;
      if (c != '\n') {
        line += c;
        continue;
      }
      std::smatch m;
      if (!std::regex_match(line, m, std::regex(R"(Sorvik page: http://127\.0\.0\.1:(\d+)/#([0-9a-f]{32}))")))
        return false;
      port_ = std::stoi(m[1]);
      token_ = m[2];
      return true;
    }
    return false;
  }

  // A command as the page sends it: its HTTP status and JSON reply (0 and null without one).
  std::pair<int, nlohmann::json> ipc(const std::string& name, const nlohmann::json& args, int timeout_s = 60) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(timeout_s, 0);
    auto res = client.Post("/ipc/" + name, {{"X-Sorvik-Token", token_}}, args.dump(), "application/json");
    return res ? std::pair(res->status, nlohmann::json::parse(res->body, nullptr, false))
               : std::pair(0, nlohmann::json());
  }

  // Queues the answer of the next dialog the program shows (a chosen path, a button, ...).
  bool queue_dialog_answer(const nlohmann::json& answer) const {
    httplib::Client client("127.0.0.1", port_);
    auto res = client.Post("/dialog", {{"X-Sorvik-Token", token_}}, nlohmann::json{{"answer", answer}}.dump(),
                           "application/json");
    return res && res->status == 200;
  }

  // True when a child of the program (a helper it started) waits for an answer of a FUSE file
  // system; counts them.
  int children_waiting_on_fuse() const {
    int n = 0;
    std::error_code ec;
    for (const auto& p : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string status = read_file(p.path() / "status");
      if (status.find("\nPPid:\t" + std::to_string(pid_) + "\n") == std::string::npos) continue;
      for (const auto& t : std::filesystem::directory_iterator(p.path() / "task", ec)) {
        if (read_file(t.path() / "wchan") == "request_wait_answer") {
          ++n;
          break;
        }
      }
    }
    return n;
  }

  // The hits of a search as the page asks for it; null when the command failed.
  nlohmann::json search(const std::string& query) const {
    auto [status, hits] = ipc("search", {{"args", {{"query", query}}}});
    return status == 200 ? hits : nlohmann::json();
  }

  // Standard error so far, and a wait (a minute at most) until it holds the text.
  std::string err() const { return err_.empty() ? std::string() : read_file(err_); }
  bool said(const std::string& text) const {
    for (int i = 0; i < 6000; ++i) {
      if (err().find(text) != std::string::npos) return true;
      ::usleep(10000);
    }
    return false;
  }

  // The wait status once the process ended within `limit`; none when it still runs.
  std::optional<int> ended_within(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return status;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // SIGTERM, then the exit code once it ended (a minute at most); -1 otherwise.
  int stop() {
    if (pid_ <= 0 || reaped_) return -1;
    ::kill(pid_, SIGTERM);
    const auto status = ended_within(std::chrono::seconds(60));
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

  // The state letter of the main thread ('Z' once it ended while another thread is stuck).
  char state() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
  }

  // True when a thread of the process waits for an answer of a FUSE file system.
  bool waits_on_fuse() const {
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
      if (read_file(t.path() / "wchan") == "request_wait_answer") return true;
    }
    return false;
  }

  pid_t pid() const { return pid_; }
  // The page's address: its port and the token every request carries.
  int port() const { return port_; }
  const std::string& token() const { return token_; }

 private:
  std::filesystem::path err_;
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  int port_ = 0;
  std::string token_;
};

}  // namespace sorvik::testing
