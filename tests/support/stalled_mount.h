// A real network mount that can be made to stop answering: sshfs in passive mode mounts a
// local folder, talking SFTP over a socket pair to a local sftp-server (no ssh daemon needed).
// Options: another FUSE subtype (a share whose type no list of network file systems names), and
// sshfs's own cache of names and details (a file's details then still answer for a while after
// the server stopped, while its content does not).
// stall() stops the server with SIGSTOP: a call that reaches it then sleeps in the kernel
// beyond the reach of signals, as on a share whose server went away. The destructor resumes the
// server, unmounts and ends both programs, also when a test failed half-way.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

extern char** environ;

namespace sorvik::testing {

struct StalledMountOptions {
  std::string subtype;         // "fuse.<subtype>" in the mount table; sshfs's own when empty
  bool cache_details = false;  // names and details kept by sshfs (else every lookup asks the server)
  std::vector<std::string> more;  // further "-o" options of sshfs
};

class StalledMount {
 public:
  static constexpr const char* kSftpServer = "/usr/lib/openssh/sftp-server";
  static constexpr const char* kSshfs = "/usr/bin/sshfs";

  using Options = StalledMountOptions;

  // Mounts the folder `remote` at `mount_point` (both must exist). When that cannot be done,
  // skip_reason() says why and nothing is mounted.
  // `log` receives sshfs's standard error.
  StalledMount(const std::filesystem::path& remote, const std::filesystem::path& mount_point,
               const std::filesystem::path& log, const Options& options = StalledMountOptions())
      : mount_point_(mount_point), fs_type_(" fuse." + (options.subtype.empty() ? "sshfs" : options.subtype) + " ") {
    namespace fs = std::filesystem;
    if (!fs::exists("/dev/fuse")) {
      skip("no /dev/fuse in this machine");
      return;
    }
    if (!fs::exists(kSshfs) || !fs::exists(kSftpServer)) {
      skip("sshfs or sftp-server is not installed");
      return;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      skip("no socket pair");
      return;
    }
    server_ = start({kSftpServer}, pair[0], "/dev/null");
    // Foreground; without the cache, a name never asked before reaches the server.
    std::vector<std::string> args = {kSshfs,    "-f", "-o",
                                     "passive", "-o", options.cache_details ? "dir_cache=yes" : "dir_cache=no"};
    if (!options.subtype.empty()) args.insert(args.end(), {"-o", "subtype=" + options.subtype});
    for (const auto& o : options.more) args.insert(args.end(), {"-o", o});
    args.insert(args.end(), {"stalled:" + remote.string(), mount_point.string()});
    sshfs_ = start(args, pair[1], log.string());
    ::close(pair[0]);
    ::close(pair[1]);
    if (server_ <= 0 || sshfs_ <= 0) {
      skip("sshfs or sftp-server could not be started");
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!mounted()) {
      if (std::chrono::steady_clock::now() > deadline || ::waitpid(sshfs_, nullptr, WNOHANG) == sshfs_) {
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        skip("sshfs did not mount: " + text.str());
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  ~StalledMount() {
    if (server_ > 0) ::kill(server_, SIGCONT);
    if (mounted()) {
      pid_t pid = 0;
      std::vector<std::string> args = {"/bin/umount", "-l", mount_point_.string()};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0) ::waitpid(pid, nullptr, 0);
    }
    for (pid_t pid : {sshfs_, server_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }

  StalledMount(const StalledMount&) = delete;
  StalledMount& operator=(const StalledMount&) = delete;

  const std::string& skip_reason() const { return skip_reason_; }
  // From now on calls that reach the server do not return.
  void stall() const { ::kill(server_, SIGSTOP); }
  // Calls waiting on the server go on.
  void resume() const { ::kill(server_, SIGCONT); }

  // True when the server has a file open whose path holds `part` (a copy into or out of the
  // share has begun moving its data).
  bool server_has_open(const std::string& part) const {
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(server_) + "/fd", ec)) {
      const auto target = std::filesystem::read_symlink(fd.path(), ec);
      if (!ec && target.string().find(part) != std::string::npos) return true;
    }
    return false;
  }

  bool mounted() const {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    const std::string needle = " " + mount_point_.string() + " ";
    while (std::getline(in, line)) {
      if (line.find(needle) != std::string::npos && line.find(fs_type_) != std::string::npos) return true;
    }
    return false;
  }

 private:
  void skip(std::string reason) { skip_reason_ = std::move(reason); }

  // Starts a program whose standard input and output are `channel`.
  static pid_t start(std::vector<std::string> args, int channel, const std::string& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, channel, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, channel, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  std::filesystem::path mount_point_;
  std::string fs_type_;  // as the mount table shows it, between blanks
  std::string skip_reason_;
  pid_t server_ = 0;
  pid_t sshfs_ = 0;
};

}  // namespace sorvik::testing
