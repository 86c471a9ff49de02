// Test helpers: a temporary folder removed at the end of a test, file helpers, and running a
// real child process with captured output.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace sorvik::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& p, std::string_view content);
std::string read_file(const std::filesystem::path& p);
// The names in a folder, one level.
std::set<std::string> names_in(const std::filesystem::path& dir);

struct ProcessResult {
  int exit_code = -1;   // the exit status, or 128 + signal number
  std::string out;      // standard output
  std::string err;      // standard error
};

// Runs a program with arguments (no shell) and extra environment variables, waits for it.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env = {});

// Runs a program until it has printed its first line on standard output, then sends it
// SIGTERM and waits for it. `out` holds that line (and whatever followed before the exit).
ProcessResult run_until_first_line(const std::string& program, const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env = {});

// The permission bits of a path itself (links not followed); a failed lstat fails the test.
mode_t mode_of(const std::filesystem::path& p);

// The user nobody, for checks of what another local user may do.
constexpr uid_t kNobody = 65534;

// Runs `attempt` in a child process that has become the user nobody (no groups); its answer is
// the errno it met (0: it succeeded), 250 when the child could not change user.
int errno_as_nobody(const std::function<int()>& attempt);

// The path of the built sorvik executable.
std::string sorvik_binary();

}  // namespace sorvik::testing
