// Running another program the safe way: an argument vector found on PATH (never a shell), in
// a session of its own, with standard input on /dev/null, its outputs either captured or sent
// to /dev/null, and a time limit. A program still running at the limit is either killed with
// its process group (tools, thumbnailers) or left to run and reaped in the background (a
// desktop launcher that stays with the program it started). Callers pass arguments that
// cannot be read as options (a "--" before free text, or text checked not to begin with "-").
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"

namespace sorvik::spawn {

enum class AtTimeout { Kill, LeaveRunning };

struct Options {
  std::chrono::milliseconds timeout{10000};
  AtTimeout at_timeout = AtTimeout::Kill;
  bool capture_output = false;  // standard output and error into Outcome::out and ::err
};

struct Outcome {
  std::optional<int> exit_code;  // none when it was still running at the limit or was killed
  bool timed_out = false;
  int signal = 0;   // the signal that ended it, 0 when it exited
  std::string out;  // captured standard output (capture_output only)
  std::string err;  // captured standard error (capture_output only)
};

// Starts `program` (looked up on PATH unless it holds a "/") with `args` after it and waits up
// to the time limit. Fails only when the program cannot be started; the text names it.
Result<Outcome> run_program(const std::string& program, const std::vector<std::string>& args,
                            const Options& options = {});

// run_program with both outputs captured and the program killed at `limit`.
Result<Outcome> run_tool(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds limit);

// A long-lived helper process of ours that talks over one socket: its standard input and
// output are the child's end of a socket pair, its standard error is ours, it inherits no other
// descriptor, its signal dispositions and mask are the defaults, and its environment is
// exactly `env` ("NAME=value" entries). The caller owns `fd` and must end the child with
// end_helper.
struct Helper {
  pid_t pid = 0;
  int fd = -1;  // the parent's end of the socket pair (close-on-exec)
};
Result<Helper> start_helper(const std::string& program, const std::vector<std::string>& args,
                            const std::vector<std::string>& env);

// Kills the helper (SIGKILL unless it already ended), closes its socket and reaps it; gives the
// wait status.
int end_helper(Helper& helper);

// Reaps a helper that has ended (its socket gave end-of-file): the wait status, waiting at most
// `limit` before killing it.
int reap_helper(Helper& helper, std::chrono::milliseconds limit);

// Ends a helper without waiting on it beyond `wait`, for a helper that may be stuck in a file
// system that does not answer (a killed process cannot end until its call returns): its socket is
// closed and it is killed (at once with `kill_now`, else once half the wait went by without its
// end). The wait status when it was reaped within the wait; otherwise a thread of its own reaps
// it whenever it ends and then calls `late_reaped` (when given), and the answer is none.
std::optional<int> let_go_helper(Helper& helper, std::chrono::milliseconds wait, bool kill_now,
                                 std::function<void()> late_reaped = {});

}  // namespace sorvik::spawn
