// The extraction worker's loop: limits first, then one request, one extraction, one reply.
#include "extract/worker_main.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <fstream>
#include <new>
#include <string>

#include "core/fd_io.h"
#include "extract/extract.h"
#include "extract/worker_protocol.h"

namespace sorvik::extract {

namespace {

// The process's current address-space size (VmSize), in bytes; 0 when unknown.
std::uint64_t current_address_space() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmSize:") {
      std::uint64_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
    status.ignore(4096, '\n');
  }
  return 0;
}

void apply_limits() {
  ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  if (!worker_memory_limit_enabled()) return;
  if (const std::uint64_t now = current_address_space(); now > 0) {
    const rlimit as{now + WORKER_ADDRESS_SPACE_GROWTH, now + WORKER_ADDRESS_SPACE_GROWTH};
    ::setrlimit(RLIMIT_AS, &as);
  }
}

// The document's CPU budget as a profiling timer: when it runs out SIGPROF ends the process,
// even when nobody is left to kill it. 0 stops the timer.
void arm_cpu_budget(std::uint32_t ms) {
  itimerval t{};
  t.it_value.tv_sec = ms / 1000;
  t.it_value.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  ::setitimer(ITIMER_PROF, &t, nullptr);
}

std::string extract_reply(const std::string& path) {
  try {
    ExtractResult result = extract_text(path);
    if (!result) return encode_reply(ReplyKind::Error, result.error().text());
    if (!*result) return encode_reply(ReplyKind::NoText, {});
    return encode_reply(ReplyKind::Text, **result);
  } catch (const std::bad_alloc&) {
    return encode_reply(ReplyKind::Abort, "out of memory");
  } catch (const std::exception& e) {
    return encode_reply(ReplyKind::Abort, e.what());
  } catch (...) {
    return encode_reply(ReplyKind::Abort, "unknown exception");
  }
}

}  // namespace

bool worker_memory_limit_enabled() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#else
  return true;
#endif
}

int run_extract_worker() {
  // The channel is this process's standard input and output. Whatever a library prints goes
  // to standard error instead of into a reply.
  const int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (out < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 1;
  apply_limits();
  std::setlocale(LC_ALL, "C.UTF-8");  // archive entry names are read as UTF-8
  while (auto request = read_request(STDIN_FILENO)) {
    arm_cpu_budget(request->cpu_ms);
    std::string reply = extract_reply(request->path);
    arm_cpu_budget(0);
    if (!write_all(out, reply)) return 1;
    reply = std::string();
    ::malloc_trim(0);  // what one large document took goes back before the next
  }
  return 0;
}

std::optional<int> run_extract_worker_if_asked(int argc, char** argv) {
  if (argc < 2 || argv[1] == nullptr || EXTRACT_WORKER_SWITCH != argv[1]) return std::nullopt;
  return run_extract_worker();
}

}  // namespace sorvik::extract
