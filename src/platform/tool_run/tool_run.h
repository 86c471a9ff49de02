// Running external tools (nmblookup, umount, gio, ...): started directly with posix_spawn, never
// through a shell, standard input from /dev/null, both outputs captured, and ended after a
// time limit. Callers pass arguments that cannot be read as options (a "--" before free text,
// or text checked not to begin with "-").
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/errors.h"

namespace sorvik::tool_run {

struct ToolOutput {
  int exit_code = -1;  // -1 when the tool was ended by a signal (the time limit included)
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs `program` (a name looked up in PATH, or a path) with `args` and waits for it, at most
// `limit`; a tool still running then is killed. An error only when it cannot be started.
Result<ToolOutput> run_tool(const std::string& program, const std::vector<std::string>& args,
                            std::chrono::milliseconds limit);

}  // namespace sorvik::tool_run
