// The systemd service manager: the unit file under /etc/systemd/system and systemctl, started
// directly (no shell) with captured output.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "platform/service_manager/service_manager.h"

extern char** environ;

namespace sorvik::service_manager {
namespace {

constexpr auto SYSTEMCTL_TIMEOUT = std::chrono::seconds(90);

struct CommandOutput {
  int exit_code = -1;
  std::string text;  // standard output and standard error together
};

// Runs a program with arguments, stdin from /dev/null, output captured; killed after a time-out.
Result<CommandOutput> run_command(const std::string& program, const std::vector<std::string>& args) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(AppError::io_errno(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);  // fs-gate: system /dev/null
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return fail(AppError::io(fmt::format("{}: {}", program, std::strerror(rc))));
  }

  CommandOutput out;
  const auto deadline = std::chrono::steady_clock::now() + SYSTEMCTL_TIMEOUT;
  bool timed_out = false;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd pfd{pipe_fds[0], POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return fail(AppError::io(fmt::format("{} did not finish in time", program)));
  out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  while (!out.text.empty() && (out.text.back() == '\n' || out.text.back() == '\r')) out.text.pop_back();
  return out;
}

// systemd's quoting of one word of ExecStart=.
std::string quote_exec_word(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '%') out.push_back('%');  // "%" starts a specifier
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Writes a file through a temporary beside it, so a reader never sees half a unit.
Status write_file_atomically(const std::filesystem::path& path, const std::string& text) {
  const std::filesystem::path tmp = path.string() + ".tmp";
  {
    // fs-gate: system the service's unit files under /etc/systemd
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) return fail(AppError::io(fmt::format("cannot write {}", tmp.string())));
  }
  ::chmod(tmp.c_str(), 0644);  // fs-gate: system the service's unit files under /etc/systemd
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);  // fs-gate: system the service's unit files under /etc/systemd
  if (ec) return fail(AppError::io(ec));
  return {};
}

class SystemdManager : public ServiceManager {
 public:
  SystemdManager(std::filesystem::path unit_dir, std::string systemctl)
      : unit_dir_(std::move(unit_dir)), systemctl_(std::move(systemctl)) {}

  Status connect() override {
    // systemd is the manager only when it booted the system.
    std::error_code ec;
    if (!std::filesystem::is_directory("/run/systemd/system", ec)) {  // fs-gate: system /run/systemd
      return fail(AppError::msg("systemd is not running on this system"));
    }
    return {};
  }

  Status open() override {
    auto out = systemctl({"show", "--property=LoadState", "--value", std::string(UNIT_NAME)});
    if (!out) return fail(out.error());
    if (*out != "loaded") return fail(AppError::msg(fmt::format("{} is not installed", UNIT_NAME)));
    return {};
  }

  Status stop() override {
    auto out = systemctl({"stop", "--no-block", std::string(UNIT_NAME)});
    if (!out) return fail(out.error());
    return {};
  }

  Result<int> query_state() override {
    auto out = systemctl({"show", "--property=ActiveState", "--value", std::string(UNIT_NAME)});
    if (!out) return fail(out.error());
    const std::string& s = *out;
    if (s == "inactive" || s == "failed") return STOPPED;
    if (s == "activating") return START_PENDING;
    if (s == "deactivating") return STOP_PENDING;
    if (s == "active" || s == "reloading") return RUNNING;
    return 0;  // unknown to us
  }

  Status remove() override {
    (void)systemctl({"disable", std::string(UNIT_NAME)});
    std::error_code ec;
    std::filesystem::remove(unit_path(), ec);  // fs-gate: system the service's unit files under /etc/systemd
    if (ec) return fail(AppError::io(ec));
    std::filesystem::remove_all(dropin_dir(), ec);  // fs-gate: system the service's unit files under /etc/systemd
    if (ec) return fail(AppError::io(ec));
    return reload();
  }

  Status create(const ServiceSpec& spec) override {
    if (auto r = write_file_atomically(unit_path(), unit_file_text(spec)); !r) return r;
    if (auto r = reload(); !r) return r;
    auto out = systemctl({"enable", std::string(UNIT_NAME)});
    if (!out) return fail(out.error());
    return {};
  }

  Status set_description(std::string_view description) override {
    std::error_code ec;
    // fs-gate: system the service's unit files under /etc/systemd
    std::filesystem::create_directories(dropin_dir(), ec);
    if (ec) return fail(AppError::io(ec));
    std::string text = "[Unit]\nDescription=";
    for (char c : description) text.push_back(c == '\n' ? ' ' : c);
    text += "\n";
    if (auto r = write_file_atomically(dropin_dir() / "description.conf", text); !r) return r;
    return reload();
  }

  Status start() override {
    auto out = systemctl({"start", std::string(UNIT_NAME)});
    if (!out) return fail(out.error());
    return {};
  }

 private:
  std::filesystem::path unit_path() const { return unit_dir_ / std::string(UNIT_NAME); }
  std::filesystem::path dropin_dir() const { return unit_dir_ / (std::string(UNIT_NAME) + ".d"); }

  Status reload() {
    auto out = systemctl({"daemon-reload"});
    if (!out) return fail(out.error());
    return {};
  }

  // Runs systemctl; a non-zero exit is an error carrying systemctl's own text. `show` exits 0
  // even for a unit that does not exist, so its output is the answer.
  Result<std::string> systemctl(std::vector<std::string> args) {
    args.insert(args.begin(), "--no-ask-password");
    auto out = run_command(systemctl_, args);
    if (!out) return fail(out.error());
    if (out->exit_code != 0) {
      return fail(AppError::msg(out->text.empty()
                                    ? fmt::format("systemctl ended with exit code {}", out->exit_code)
                                    : out->text));
    }
    return std::move(out->text);
  }

  std::filesystem::path unit_dir_;
  std::string systemctl_;
};

}  // namespace

std::string unit_file_text(const ServiceSpec& spec) {
  std::string exec = quote_exec_word(spec.program.string());
  for (const auto& a : spec.arguments) exec += " " + quote_exec_word(a);
  std::string name;
  for (char c : spec.display_name) name.push_back(c == '\n' ? ' ' : c);
  return fmt::format(
      "[Unit]\n"
      "Description={}\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "User=root\n"
      "ExecStart={}\n"
      "LimitNOFILE={}\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      name, exec, DESCRIPTOR_LIMIT);
}

std::unique_ptr<ServiceManager> make_systemd_manager(std::filesystem::path unit_dir,
                                                     std::string systemctl) {
  return std::make_unique<SystemdManager>(std::move(unit_dir), std::move(systemctl));
}

}  // namespace sorvik::service_manager
