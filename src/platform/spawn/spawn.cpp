// Child processes: posix_spawnp in a new session, outputs drained with poll, waited for with a
// deadline.
#include "platform/spawn/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

extern char** environ;

namespace sorvik::spawn {

namespace {

using Clock = std::chrono::steady_clock;

// Both ends of one pipe, closed when it goes.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

// Reads what is ready on the open pipes until both are closed; false when the deadline passes
// first.
bool drain(Pipe& out, Pipe& err, std::string& out_text, std::string& err_text, Clock::time_point deadline) {
  char buf[4096];
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      Pipe& p = i == 0 ? out : err;
      std::string& text = i == 0 ? out_text : err_text;
      const ssize_t got = ::read(p.fd[0], buf, sizeof buf);
      if (got > 0) {
        text.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        p.close_end(0);
      }
    }
  }
  return true;
}

// Waits for the child without blocking past the deadline; the status once it ended.
std::optional<int> wait_until(pid_t pid, Clock::time_point deadline) {
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return 0;  // already reaped elsewhere: nothing to report
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// How long a killed tool is waited for before it is left to a background reaper.
constexpr auto kKilledToolWait = std::chrono::seconds(2);

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// A child's attributes: no signal blocked and every signal at its default action, plus `flags`.
void init_child_attributes(posix_spawnattr_t& attr, short flags) {
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
}

// The program and its arguments as exec takes them (valid while both live).
std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

Result<pid_t> start(const std::string& program, const std::vector<std::string>& args, Pipe* out, Pipe* err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (out && err) {
    posix_spawn_file_actions_adddup2(&actions, out->fd[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err->fd[1], STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  // A session of its own: our terminal signals do not reach it, and its group can be killed.
  init_child_attributes(attr, POSIX_SPAWN_SETSID);
  std::vector<char*> argv = argv_of(program, args);

  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(AppError::msg(fmt::format("{}: {} (os error {})", program, std::strerror(rc), rc)));
  return pid;
}

}  // namespace

Result<Outcome> run_program(const std::string& program, const std::vector<std::string>& args, const Options& options) {
  Pipe out;
  Pipe err;
  if (options.capture_output && (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0)) {
    return fail(AppError::io_errno(errno));
  }
  auto pid = start(program, args, options.capture_output ? &out : nullptr, options.capture_output ? &err : nullptr);
  out.close_end(1);
  err.close_end(1);
  if (!pid) return fail(pid.error());

  Outcome result;
  const auto deadline = Clock::now() + options.timeout;
  // The outputs may close before the program ends, or stay open through a child it started:
  // the wait after them keeps to the same deadline.
  const bool drained = !options.capture_output || drain(out, err, result.out, result.err, deadline);
  const auto status = drained ? wait_until(*pid, deadline) : std::nullopt;
  if (!status) {
    result.timed_out = true;
    if (options.at_timeout == AtTimeout::LeaveRunning) {
      std::thread([p = *pid] { reap(p); }).detach();
      return result;
    }
    ::kill(-*pid, SIGKILL);
    // A tool caught in a mount that does not answer cannot end even when killed: it is reaped in
    // the background then, so that the caller does not wait for that mount.
    if (!wait_until(*pid, Clock::now() + kKilledToolWait)) std::thread([p = *pid] { reap(p); }).detach();
    result.signal = SIGKILL;
    return result;
  }
  if (WIFEXITED(*status))
    result.exit_code = WEXITSTATUS(*status);
  else if (WIFSIGNALED(*status))
    result.signal = WTERMSIG(*status);
  return result;
}

Result<Outcome> run_tool(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds limit) {
  return run_program(program, args, Options{.timeout = limit, .at_timeout = AtTimeout::Kill, .capture_output = true});
}

Result<Helper> start_helper(const std::string& program, const std::vector<std::string>& args,
                            const std::vector<std::string>& env) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return fail(AppError::io_errno(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pair[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pair[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  init_child_attributes(attr, 0);
  std::vector<char*> argv = argv_of(program, args);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pair[1]);
  if (rc != 0) {
    ::close(pair[0]);
    return fail(AppError::msg(fmt::format("{}: {} (os error {})", program, std::strerror(rc), rc)));
  }
  return Helper{pid, pair[0]};
}

int end_helper(Helper& helper) {
  if (helper.fd >= 0) ::close(helper.fd);
  helper.fd = -1;
  if (helper.pid <= 0) return 0;
  ::kill(helper.pid, SIGKILL);
  int status = 0;
  while (::waitpid(helper.pid, &status, 0) < 0 && errno == EINTR) {
  }
  helper.pid = 0;
  return status;
}

int reap_helper(Helper& helper, std::chrono::milliseconds limit) {
  if (helper.pid <= 0) return 0;
  if (auto status = wait_until(helper.pid, Clock::now() + limit)) {
    if (helper.fd >= 0) ::close(helper.fd);
    helper.fd = -1;
    helper.pid = 0;
    return *status;
  }
  return end_helper(helper);
}

std::optional<int> let_go_helper(Helper& helper, std::chrono::milliseconds wait, bool kill_now,
                                 std::function<void()> late_reaped) {
  if (helper.fd >= 0) ::close(helper.fd);
  helper.fd = -1;
  const pid_t pid = std::exchange(helper.pid, 0);
  if (pid <= 0) return std::nullopt;
  const auto start = Clock::now();
  if (!kill_now) {
    if (auto status = wait_until(pid, start + wait / 2)) return status;
  }
  ::kill(pid, SIGKILL);
  if (auto status = wait_until(pid, start + wait)) return status;
  try {
    std::thread([pid, late_reaped = std::move(late_reaped)] {
      reap(pid);
      if (late_reaped) late_reaped();
    }).detach();
  } catch (const std::system_error&) {
    // No thread for the reaper: the process stays a zombie until this one ends.
  }
  return std::nullopt;
}

}  // namespace sorvik::spawn
