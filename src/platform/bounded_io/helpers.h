// Inside the facility: the helper processes (started, idle, lent to one caller, abandoned), how
// long a call on one may go without a sign of life, and the remembered stalls.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/bounded_io/file_calls.h"
#include "platform/spawn/spawn.h"

namespace sorvik::bounded_io {

// How long a call may go without a sign of life from its helper (a reply, a piece of data moved).
struct Patience {
  std::chrono::milliseconds quiet{0};
  // At `quiet`, the mount itself is asked whether it answers (statfs, in another helper, within
  // CALL_BOUND): an answer buys another `quiet`, up to `most` in all without a sign of life.
  bool ask_mount = false;
  std::chrono::milliseconds most{0};
};
Patience patience_of(Op op);

// A helper lent to one caller for calls on one mount. Empty (pid 0) once it was ended.
struct Lease {
  spawn::Helper helper;
  std::string mount;
  bool fresh = false;  // started for this lease, not taken from the idle ones
};

// A ready helper for calls on `mount`; none with `err` NO_ANSWER while the mount is remembered
// as not answering, EAGAIN when no helper could be started.
std::optional<Lease> take_helper(const std::string& mount, int& err);

// One call on the lent helper. When it outlives its patience the helper is abandoned, the mount
// remembered as not answering and the answer is NO_ANSWER; when `cancelled` says so it is ended
// and the answer is ECANCELED; when the helper went away, EIO. The lease is empty after those.
Reply ask(Lease& lease, const Request& request, const std::function<bool()>& cancelled = {});

// The helper back among the idle ones (nothing may be open in it any more); an empty lease is
// left as it is.
void give_back(Lease& lease);
// Ends the helper (one that may hold something open of its caller's).
void end(Lease& lease);

// The mount point (or share address) of the mount that may stall where a call on `path` lands.
std::optional<std::string> landing(std::string_view path);

}  // namespace sorvik::bounded_io
