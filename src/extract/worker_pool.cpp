// The worker pool: borrowing a worker, one request and its reply under the limits, and what
// becomes of a worker that does not answer.
#include "extract/worker_pool.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/fd_io.h"
#include "core/log.h"
#include "extract/parser.h"
#include "extract/worker_main.h"
#include "extract/worker_protocol.h"
#include "platform/spawn/spawn.h"

namespace sorvik::extract {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;
using Kind = ParseOutcome::Kind;

struct Slot {
  spawn::Helper helper;  // pid 0: no process yet (or it was ended)
  bool busy = false;
  std::string path;  // the document being worked on, while busy
};

// The pool's state. mu guards every field; a busy slot's helper belongs to its borrower.
struct Pool {
  std::mutex mu;
  std::condition_variable idle;
  std::vector<Slot> slots;
  std::string program = "/proc/self/exe";
};

Pool& pool() {
  // Leaked on purpose: workers end with their socket when the process ends.
  static Pool* p = [] {
    auto* created = new Pool;
    created->slots.resize(worker_count(std::thread::hardware_concurrency()));
    return created;
  }();
  return *p;
}

// Waits for an idle slot and marks it busy; none when `cancel` is set first.
std::optional<std::size_t> borrow(Pool& p, const std::filesystem::path& path, const std::atomic<bool>* cancel) {
  std::unique_lock lock(p.mu);
  for (;;) {
    if (cancel && cancel->load()) return std::nullopt;
    for (std::size_t i = 0; i < p.slots.size(); ++i) {
      if (p.slots[i].busy) continue;
      p.slots[i].busy = true;
      p.slots[i].path = path.string();
      return i;
    }
    p.idle.wait_for(lock, milliseconds(100));
  }
}

void give_back(Pool& p, std::size_t i, const spawn::Helper& helper) {
  {
    std::lock_guard lock(p.mu);
    p.slots[i].helper = helper;
    p.slots[i].busy = false;
    p.slots[i].path.clear();
  }
  p.idle.notify_one();
}

// Only what the extractors need: the sanitizers' settings in a sanitizer build, nothing else.
std::vector<std::string> worker_environment() {
  std::vector<std::string> env;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env.push_back(fmt::format("{}={}", name, v));
  }
  return env;
}

// CPU time the worker has used so far; `last` when it cannot be read.
nanoseconds worker_cpu(pid_t pid, nanoseconds last) {
  clockid_t clock;
  timespec ts{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return last;
  return std::chrono::seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec);
}

enum class End : std::uint8_t { Replied, Died, Broken, TimedOut, Stalled, Cancelled };

// Waits for the whole reply while the worker keeps within the limits.
End await_reply(const spawn::Helper& w, const ParseLimits& limits, WorkerReply& reply) {
  const auto poll_every =
      std::clamp<nanoseconds>(std::min(limits.cpu, limits.stall) / 8, milliseconds(1), milliseconds(100));
  ReplyReader reader;
  // The worker's clock counts every document it served: the budget is on what this one adds.
  const nanoseconds start_cpu = worker_cpu(w.pid, nanoseconds{0});
  nanoseconds cpu = start_cpu;
  auto progressed_at = steady_clock::now();
  std::string chunk(256 * 1024, '\0');
  for (;;) {
    pollfd pfd{w.fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::chrono::duration_cast<milliseconds>(poll_every).count()));
    if (ready > 0) {
      const ssize_t got = ::read(w.fd, chunk.data(), chunk.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return End::Died;
      switch (reader.feed(std::string_view(chunk.data(), static_cast<std::size_t>(got)))) {
        case ReplyReader::State::Done: reply = reader.take(); return End::Replied;
        case ReplyReader::State::Broken: return End::Broken;
        case ReplyReader::State::NeedMore: break;
      }
      progressed_at = steady_clock::now();
      continue;
    }
    if (limits.cancel && limits.cancel->load()) return End::Cancelled;
    const nanoseconds now_cpu = worker_cpu(w.pid, cpu);
    // The worker's own timer ends it at the budget; this is the backstop.
    if (now_cpu - start_cpu >= limits.cpu + std::chrono::seconds(1)) return End::TimedOut;
    const auto now = steady_clock::now();
    if (now_cpu > cpu) {
      cpu = now_cpu;
      progressed_at = now;
    } else if (now - progressed_at >= limits.stall) {
      return End::Stalled;
    }
  }
}

std::string describe_status(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    if (sig == SIGPROF || sig == SIGXCPU) return "CPU budget spent";
    return fmt::format("signal {} ({})", sig, ::strsignal(sig));
  }
  if (WIFEXITED(status)) return fmt::format("exit code {}", WEXITSTATUS(status));
  return "ended";
}

// The outcome of a worker's reply, with its line on standard error for a failure.
ParseOutcome outcome_of(WorkerReply reply, const std::filesystem::path& path) {
  switch (reply.kind) {
    case ReplyKind::Text: return {Kind::Text, std::move(reply.payload)};
    case ReplyKind::NoText: return {};
    case ReplyKind::Error: fmt::print(stderr, "parser error {}: {}\n", path.string(), reply.payload); return {};
    case ReplyKind::Abort:
      fmt::print(stderr, "parser panic on {}\n", path.string());
      append_app_log("parser", fmt::format("{} failed: {}", path.string(), reply.payload));
      return {};
  }
  return {};
}

// A failure that ends the worker: its line on standard error and in the log. Over-budget and
// crashing documents count as failed (tried again when they change); a stall or a cancel says
// nothing about the document, so it is tried again on the next run.
ParseOutcome worker_lost(End end, int status, const std::filesystem::path& path, const ParseLimits& limits) {
  const bool out_of_time =
      end == End::TimedOut || (WIFSIGNALED(status) && (WTERMSIG(status) == SIGPROF || WTERMSIG(status) == SIGXCPU));
  std::string reason;
  if (end == End::Cancelled) {
    fmt::print(stderr, "parser cancelled on {}\n", path.string());
    return {Kind::Unfinished, {}};
  }
  if (out_of_time) {
    fmt::print(stderr, "parser timeout (>{}s) on {}\n",
               std::chrono::duration_cast<std::chrono::seconds>(limits.cpu).count(), path.string());
    reason = "CPU budget spent";
  } else if (end == End::Stalled) {
    fmt::print(stderr, "parser timeout (>{}s) on {}\n",
               std::chrono::duration_cast<std::chrono::seconds>(limits.stall).count(), path.string());
    append_app_log("parser", fmt::format("{}: worker stalled, tried again on the next run", path.string()));
    return {Kind::Unfinished, {}};
  } else {
    reason = end == End::Broken ? "broken reply" : describe_status(status);
    fmt::print(stderr, "parser panic on {}\n", path.string());
  }
  append_app_log("parser", fmt::format("{} failed: worker ended ({})", path.string(), reason));
  return {};
}

}  // namespace

unsigned worker_count(unsigned processors) { return std::clamp(processors, 1u, 8u); }

void set_worker_program(std::string program) {
  std::lock_guard lock(pool().mu);
  pool().program = std::move(program);
  for (auto& s : pool().slots) {
    if (!s.busy) spawn::end_helper(s.helper);
  }
}

std::vector<pid_t> worker_pids() {
  std::lock_guard lock(pool().mu);
  std::vector<pid_t> pids;
  for (const auto& s : pool().slots) {
    if (s.helper.pid > 0) pids.push_back(s.helper.pid);
  }
  return pids;
}

std::optional<pid_t> worker_on(const std::filesystem::path& path) {
  std::lock_guard lock(pool().mu);
  for (const auto& s : pool().slots) {
    if (s.busy && s.path == path.string() && s.helper.pid > 0) return s.helper.pid;
  }
  return std::nullopt;
}

ParseOutcome extract_in_worker(const std::filesystem::path& path, const ParseLimits& limits) {
  Pool& p = pool();
  const auto index = borrow(p, path, limits.cancel);
  if (!index) return {Kind::Unfinished, {}};
  spawn::Helper w;
  std::string program;
  {
    std::lock_guard lock(p.mu);
    w = p.slots[*index].helper;
    program = p.program;
  }
  if (w.pid <= 0) {
    auto started = spawn::start_helper(program, {std::string(EXTRACT_WORKER_SWITCH)}, worker_environment());
    if (!started) {
      give_back(p, *index, {});
      fmt::print(stderr, "parser back-pressure: skip {}\n", path.string());
      append_app_log("parser", fmt::format("no extraction worker: {}", started.error().text()));
      return {Kind::BackPressure, {}};
    }
    w = *started;
    std::lock_guard lock(p.mu);
    p.slots[*index].helper = w;  // visible to worker_pids and worker_on
  }

  WorkerRequest request;
  request.cpu_ms = static_cast<std::uint32_t>(std::chrono::duration_cast<milliseconds>(limits.cpu).count());
  request.path = path.native();
  WorkerReply reply;
  End end = End::Died;
  if (send_all(w.fd, encode_request(request))) end = await_reply(w, limits, reply);
  if (end == End::Replied) {
    give_back(p, *index, w);
    return outcome_of(std::move(reply), path);
  }
  // A worker that died is reaped as it is; any other is killed first.
  const int status = end == End::Died ? spawn::reap_helper(w, milliseconds(2000)) : spawn::end_helper(w);
  give_back(p, *index, {});
  return worker_lost(end, status, path, limits);
}

}  // namespace sorvik::extract
