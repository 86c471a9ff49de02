// Test helpers: temporary folders, file helpers and child processes with captured output.
#include "support/testing.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

// Gives tests scratch folders, whole-file reads and writes, and child processes. Both process
// runners share one spawn-and-drain loop and differ only in whether SIGTERM follows the first
// output line. A failed pipe or spawn is thrown, while the child's own ending comes back as a
// number in the result. The check under another user forks instead of spawning, so that a callable
// of the test can run in the child.
extern char** environ;

namespace sorvik::testing {

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "sorvik-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `templ` has to be writable and holds the real name
  // afterwards.
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failure in `ec`; an exception leaving a destructor would end
  // the test program.
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& p, std::string_view content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

namespace {

ProcessResult run(const std::string& program, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, bool stop_after_first_line) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these descriptors out of the child; the copies that dup2 makes on 1 and 2
  // stay open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Keyed by name, so that an entry of `env` replaces the inherited one instead of standing beside
  // it.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_s;
  for (auto& [k, v] : merged) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held a write end, the reads below would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error("posix_spawn failed for " + program);
  }

  ProcessResult result;
  bool stopped = false;
  // Both pipes are drained together, since a child blocked on a full stderr pipe would never
  // finish its stdout.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
        // Searches all output so far, as a line may arrive in several reads; `stopped` limits this
        // to one signal.
        if (stop_after_first_line && !stopped && i == 0 && result.out.find('\n') != std::string::npos) {
          kill(pid, SIGTERM);
          stopped = true;
        }
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by SIGTERM (15) gives 143.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.exit_code = 128 + WTERMSIG(status);
  return result;
}

}  // namespace

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env) {
  return run(program, args, env, false);
}

ProcessResult run_until_first_line(const std::string& program, const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env) {
  return run(program, args, env, true);
}

std::string sorvik_binary() {
#ifdef SORVIK_BINARY
  return SORVIK_BINARY;
#else
  return "sorvik";
#endif
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // Drops the file type but keeps setuid, setgid and sticky: 0100644 becomes 0644.
  return st.st_mode & 07777;
}

int errno_as_nobody(const std::function<int()>& attempt) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The user changes last, because nobody may no longer change groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(250);
    ::_exit(attempt());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace sorvik::testing
