// A share that stops answering in the middle of a move: sshfs in passive mode mounts a local
// folder and talks SFTP to a local sftp-server through a relay of the test's. The relay passes
// every request on until one that the test picked has gone through (the link of a move's first
// step, say), then holds every request after it, as a server that went away between two steps
// would. resume() then either sends the held requests on (the server got them late) or answers
// each with a failure (they were lost). The destructor lets the held requests fail, unmounts
// and ends both programs, also when a test failed half-way.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace sorvik::testing {

// The body of one SFTP request (its type byte first, then its id and fields; no length).
using SftpRequest = std::string_view;

inline std::uint32_t sftp_u32(std::string_view in, std::size_t at) {
  if (in.size() < at + 4) return 0;
  return (std::uint32_t(std::uint8_t(in[at])) << 24) | (std::uint32_t(std::uint8_t(in[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(in[at + 2])) << 8) | std::uint32_t(std::uint8_t(in[at + 3]));
}

// The text field that follows the type and the id (a file name, an extension's name).
inline std::string_view sftp_first_text(SftpRequest r) {
  const std::uint32_t n = sftp_u32(r, 5);
  if (r.size() < 9 + std::size_t(n)) return {};
  return r.substr(9, n);
}

// The link of a move's first step (sshfs sends it as OpenSSH's extension).
inline bool sftp_hard_link(SftpRequest r) {
  return !r.empty() && std::uint8_t(r[0]) == 200 && sftp_first_text(r) == "hardlink@openssh.com";
}

// An exclusive create: the empty claim of a move where links are refused.
inline bool sftp_exclusive_create(SftpRequest r) {
  if (r.empty() || std::uint8_t(r[0]) != 3) return false;
  const std::size_t after_name = 9 + sftp_first_text(r).size();
  return (sftp_u32(r, after_name) & 0x20) != 0;  // SSH_FXF_EXCL
}

class StoppingShare {
 public:
  static constexpr const char* kSftpServer = "/usr/lib/openssh/sftp-server";
  static constexpr const char* kSshfs = "/usr/bin/sshfs";
  using Pick = std::function<bool(SftpRequest)>;
  enum class Resume { Deliver, Fail };

  // Mounts `base`/remote at `base`/mnt (sshfs's log in `base` too) with the further "-o" options
  // `more`.
  explicit StoppingShare(const std::filesystem::path& base, const std::vector<std::string>& more = {})
      : mount_point_(base / "mnt") {
    namespace fs = std::filesystem;
    const fs::path remote = base / "remote";
    const fs::path log = base / "sshfs.log";
    fs::create_directories(remote);
    fs::create_directories(mount_point_);
    if (!fs::exists("/dev/fuse") || !fs::exists(kSshfs) || !fs::exists(kSftpServer)) {
      reason_ = "sshfs, sftp-server or /dev/fuse is missing";
      return;
    }
    int to_server[2];
    int to_client[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, to_server) != 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, to_client) != 0) {
      reason_ = "no socket pair";
      return;
    }
    server_ = start({kSftpServer}, to_server[0], "/dev/null");
    std::vector<std::string> args = {kSshfs, "-f", "-o", "passive", "-o", "dir_cache=no"};
    for (const auto& o : more) args.insert(args.end(), {"-o", o});
    args.insert(args.end(), {"relayed:" + remote.string(), mount_point_.string()});
    sshfs_ = start(args, to_client[1], log.string());
    ::close(to_server[0]);
    ::close(to_client[1]);
    server_fd_ = to_server[1];
    client_fd_ = to_client[0];
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    relay_ = std::thread([this] { run(); });
    if (server_ <= 0 || sshfs_ <= 0) {
      reason_ = "sshfs or sftp-server could not be started";
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!mounted()) {
      if (std::chrono::steady_clock::now() > deadline || ::waitpid(sshfs_, nullptr, WNOHANG) == sshfs_) {
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        reason_ = "sshfs did not mount: " + text.str();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  ~StoppingShare() {
    resume(Resume::Fail);
    if (mounted()) {
      std::vector<std::string> args = {"/bin/umount", "-l", mount_point_.string()};
      const pid_t pid = start(args, -1, "/dev/null");
      if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
    for (pid_t pid : {sshfs_, server_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    done_ = true;
    poke();
    if (relay_.joinable()) relay_.join();
    for (int fd : {server_fd_, client_fd_, wake_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  StoppingShare(const StoppingShare&) = delete;
  StoppingShare& operator=(const StoppingShare&) = delete;

  const std::string& skip_reason() const { return reason_; }
  const std::filesystem::path& root() const { return mount_point_; }

  // From now on, the first request `pick` chooses goes through and every later one is held.
  void stop_after(Pick pick) {
    std::lock_guard lock(mu_);
    pick_ = std::move(pick);
  }
  // The picked request went through and later ones wait.
  bool stopped() const { return holding_.load(); }
  // The held requests go on (Deliver) or are answered with a failure (Fail); later ones pass.
  void resume(Resume how) {
    {
      std::lock_guard lock(mu_);
      resume_ = how;
      resume_asked_ = true;
    }
    poke();
    // The relay takes it on its next turn; wait for that, so that the caller sees it done.
    while (resume_asked() && relay_alive_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  bool mounted() const {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    const std::string needle = " " + mount_point_.string() + " ";
    while (std::getline(in, line)) {
      if (line.find(needle) != std::string::npos && line.find(" fuse.sshfs ") != std::string::npos) return true;
    }
    return false;
  }

 private:
  static pid_t start(std::vector<std::string> args, int channel, const std::string& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (channel >= 0) {
      posix_spawn_file_actions_adddup2(&actions, channel, STDIN_FILENO);
      posix_spawn_file_actions_adddup2(&actions, channel, STDOUT_FILENO);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  bool resume_asked() {
    std::lock_guard lock(mu_);
    return resume_asked_;
  }

  void poke() const {
    const std::uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  }

  static bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Whole packets (with their length) taken from the front of `buffer`.
  static std::vector<std::string> packets(std::string& buffer) {
    std::vector<std::string> out;
    while (buffer.size() >= 4) {
      const std::size_t size = 4 + sftp_u32(buffer, 0);
      if (buffer.size() < size) break;
      out.push_back(buffer.substr(0, size));
      buffer.erase(0, size);
    }
    return out;
  }

  // SSH_FXP_STATUS with SSH_FX_FAILURE for a request held back.
  static std::string failure_for(const std::string& request) {
    std::string body;
    const auto put = [&](std::uint32_t v) {
      for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<char>((v >> shift) & 0xff));
    };
    body.push_back(static_cast<char>(101));
    put(sftp_u32(request, 5));  // the request's id
    put(4);
    put(0);
    put(0);
    std::string packet;
    const std::uint32_t n = static_cast<std::uint32_t>(body.size());
    for (int shift = 24; shift >= 0; shift -= 8) packet.push_back(static_cast<char>((n >> shift) & 0xff));
    return packet + body;
  }

  void take_resume() {
    Resume how;
    {
      std::lock_guard lock(mu_);
      if (!resume_asked_) return;
      how = resume_;
    }
    for (const auto& request : held_) {
      if (how == Resume::Deliver) {
        send_all(server_fd_, request);
      } else {
        send_all(client_fd_, failure_for(request));
      }
    }
    held_.clear();
    holding_ = false;
    std::lock_guard lock(mu_);
    resume_asked_ = false;
  }

  void run() {
    relay();
    relay_alive_ = false;
  }

  void relay() {
    std::string from_client;
    std::string from_server;
    std::vector<char> buf(256 * 1024);
    while (!done_) {
      pollfd p[3] = {{client_fd_, POLLIN, 0}, {server_fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(p, 3, 200) < 0 && errno != EINTR) return;
      if (p[2].revents & POLLIN) {
        std::uint64_t n = 0;
        (void)!::read(wake_, &n, sizeof n);
      }
      take_resume();
      if (p[0].revents & (POLLIN | POLLHUP)) {
        const ssize_t n = ::recv(client_fd_, buf.data(), buf.size(), 0);
        if (n <= 0) return;
        from_client.append(buf.data(), static_cast<std::size_t>(n));
        for (auto& request : packets(from_client)) {
          if (holding_) {
            held_.push_back(std::move(request));
            continue;
          }
          send_all(server_fd_, request);
          std::lock_guard lock(mu_);
          if (pick_ && pick_(std::string_view(request).substr(4))) {
            pick_ = nullptr;
            holding_ = true;
          }
        }
      }
      if (p[1].revents & (POLLIN | POLLHUP)) {
        const ssize_t n = ::recv(server_fd_, buf.data(), buf.size(), 0);
        if (n <= 0) return;
        from_server.append(buf.data(), static_cast<std::size_t>(n));
        for (const auto& reply : packets(from_server)) send_all(client_fd_, reply);
      }
    }
  }

  std::filesystem::path mount_point_;
  std::string reason_;
  pid_t server_ = 0;
  pid_t sshfs_ = 0;
  int server_fd_ = -1;
  int client_fd_ = -1;
  int wake_ = -1;
  std::thread relay_;
  std::atomic<bool> done_{false};
  std::atomic<bool> relay_alive_{true};
  std::atomic<bool> holding_{false};
  std::vector<std::string> held_;  // the relay thread's own
  std::mutex mu_;                  // guards pick_, resume_ and resume_asked_
  Pick pick_;
  Resume resume_ = Resume::Deliver;
  bool resume_asked_ = false;
};

}  // namespace sorvik::testing
