// The worker pool: borrowing a worker and a memory grant, one request and its reply under the
// limits, and what becomes of a worker that does not answer.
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
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/fd_io.h"
#include "core/log.h"
#include "extract/parser.h"
#include "extract/worker_main.h"
#include "extract/worker_protocol.h"
#include "platform/bounded_io/bounded_io.h"
#include "platform/bounded_io/listing.h"
#include "platform/spawn/spawn.h"

namespace sorvik::extract {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;
using Kind = ParseOutcome::Kind;

// How long a killed worker is waited for before it is left to be reaped later (one stuck in a
// read of a stalled share ends only when the read does).
constexpr milliseconds KILLED_WORKER_WAIT{500};
// How long a worker whose channel has closed is waited for: it is already ending (its files are
// closed on its way out), and its status says why, which decides whether the document was the
// cause. On a busy machine a worker of background priority can take a while to finish ending.
constexpr milliseconds DEAD_WORKER_WAIT{5000};
// A worker found dead before it read the document is replaced this many times per document.
constexpr int RESENDS = 2;

struct Slot {
  spawn::Helper helper;  // pid 0: no process yet (or it was ended)
  bool busy = false;
  bool previews_only = false;
  std::string path;           // the document being worked on, while busy
  bool has_document = false;  // its worker has said that it took the document
};

// The pool's state. mu guards every field; a busy slot's helper belongs to its borrower.
struct Pool {
  std::mutex mu;
  std::condition_variable idle;
  std::vector<Slot> slots;
  std::string program = "/proc/self/exe";
};

// The counts behind pool_figures.
struct PoolCounters {
  std::atomic<std::uint64_t> documents_sent{0};
  std::atomic<std::uint64_t> sent_again{0};
  std::atomic<std::uint64_t> tried_again_after_death{0};
  std::atomic<std::uint64_t> run_again_with_more_memory{0};
  std::atomic<std::uint64_t> workers_started{0};
  std::atomic<std::uint64_t> ns_waiting_for_memory{0};
};

PoolCounters& counters() {
  static PoolCounters c;
  return c;
}

Pool& pool() {
  // Leaked on purpose: workers end with their socket when the process ends.
  static Pool* p = [] {
    auto* created = new Pool;
    created->slots.resize(worker_count(std::thread::hardware_concurrency()));
    for (unsigned i = 0; i < PREVIEW_WORKERS; ++i) created->slots.push_back(Slot{{}, false, true, {}, false});
    return created;
  }();
  return *p;
}

bool gave_up(const ParseLimits& limits) {
  return (limits.cancel && limits.cancel->load()) || (limits.deadline && steady_clock::now() >= *limits.deadline);
}

// The slot an urgent request takes first: one kept for previews, else any idle one; an ordinary
// request takes only the shared ones.
std::optional<std::size_t> idle_slot(const Pool& p, bool urgent) {
  std::optional<std::size_t> shared;
  for (std::size_t i = 0; i < p.slots.size(); ++i) {
    const Slot& s = p.slots[i];
    if (s.busy) continue;
    if (s.previews_only && urgent) return i;
    if (!s.previews_only && !shared) shared = i;
  }
  return shared;
}

// Waits for an idle slot and marks it busy; none when the caller gives up first.
std::optional<std::size_t> borrow(Pool& p, const std::filesystem::path& path, const ParseLimits& limits) {
  std::unique_lock lock(p.mu);
  for (;;) {
    if (gave_up(limits)) return std::nullopt;
    if (const auto i = idle_slot(p, limits.urgent)) {
      p.slots[*i].busy = true;
      p.slots[*i].path = path.string();
      p.slots[*i].has_document = false;
      return i;
    }
    auto wake = steady_clock::now() + milliseconds(100);
    if (limits.deadline) wake = std::min(wake, *limits.deadline);
    p.idle.wait_until(lock, wake);
  }
}

void give_back(Pool& p, std::size_t i, const spawn::Helper& helper) {
  {
    std::lock_guard lock(p.mu);
    p.slots[i].helper = helper;
    p.slots[i].busy = false;
    p.slots[i].path.clear();
    p.slots[i].has_document = false;
  }
  p.idle.notify_all();
}

// A slot borrowed and not used: its worker, if any, stays in it.
void give_back_unused(Pool& p, std::size_t i) {
  {
    std::lock_guard lock(p.mu);
    p.slots[i].busy = false;
    p.slots[i].path.clear();
    p.slots[i].has_document = false;
  }
  p.idle.notify_all();
}

// Only what the extractors need: the sanitizers' settings in a sanitizer build, nothing else.
std::vector<std::string> worker_environment() {
  std::vector<std::string> env;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env.push_back(fmt::format("{}={}", name, v));
  }
  return env;
}

// Ends a worker: killed unless it already ended, its socket closed, reaped when it goes within
// `wait` (DEAD_WORKER_WAIT for one that ended by itself), else by a thread of its own later.
// The wait status, none when not reaped.
std::optional<int> end_worker(spawn::Helper& w, bool kill_first, milliseconds wait = KILLED_WORKER_WAIT) {
  return spawn::let_go_helper(w, wait, kill_first);
}

std::string describe_status(std::optional<int> status);

// A live worker in slot i: the one there unless it ended while idle, else a new one.
Result<spawn::Helper> ready_worker(Pool& p, std::size_t i) {
  spawn::Helper w;
  std::string program;
  {
    std::lock_guard lock(p.mu);
    w = p.slots[i].helper;
    program = p.program;
  }
  if (w.pid > 0) {
    int status = 0;
    if (::waitpid(w.pid, &status, WNOHANG) == 0) return w;
    append_app_log("parser", fmt::format("worker {} ended while idle ({}); replaced", w.pid, describe_status(status)));
    ::close(w.fd);
    w = {};
  }
  auto started = spawn::start_helper(program, {std::string(EXTRACT_WORKER_SWITCH)}, worker_environment());
  if (!started) return fail(started.error());
  ++counters().workers_started;
  std::lock_guard lock(p.mu);
  p.slots[i].helper = *started;  // visible to worker_pids and worker_on
  return *started;
}

// CPU time the worker has used so far; `last` when it cannot be read.
nanoseconds worker_cpu(pid_t pid, nanoseconds last) {
  clockid_t clock;
  timespec ts{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return last;
  return std::chrono::seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec);
}

// The worker's own resident bytes now (anonymous: its total less the file-backed and shared
// pages, most of them this program's code, which every worker maps); 0 when gone.
std::uint64_t worker_own_resident(pid_t pid) {
  // fs-gate: system /proc/PID/statm of our own worker
  std::ifstream statm(fmt::format("/proc/{}/statm", pid));
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  std::uint64_t shared = 0;
  if (!(statm >> size >> resident >> shared) || shared > resident) return 0;
  return (resident - shared) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

enum class End : std::uint8_t { Replied, DiedUnread, Died, Broken, TimedOut, Stalled, Cancelled, Deadline, NoAnswer };

struct Exchange {
  End end = End::Died;
  bool retiring = false;  // the worker ends after this reply
  WorkerReply reply;
  std::uint64_t own_at_start = 0;  // the worker's own memory as it took the document (its word)
  std::uint64_t own_peak = 0;      // the most of it seen while it worked
  // What the document made the worker's own memory grow by.
  std::uint64_t growth() const { return own_peak > own_at_start ? own_peak - own_at_start : 0; }
};

// Records that the worker `pid` has taken its document (for worker_on).
void note_document_taken(pid_t pid) {
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  for (auto& s : p.slots) {
    if (s.busy && s.helper.pid == pid) s.has_document = true;
  }
}

// A document on a share (a mount that may stall: bounded_io's one rule). Its worker's read may
// sleep in the kernel without end, so it is bounded like any data call there: CALL_BOUND without a
// sign of the worker moving on, and then only while the share still answers.
struct OnShare {
  bool yes = false;
  std::string folder;  // where the share is asked whether it answers: the file's own folder
};

OnShare share_of(const std::filesystem::path& path) {
  OnShare s;
  s.yes = bounded_io::goes_through_helper(path.native());
  if (s.yes) s.folder = path.parent_path().native();
  return s;
}

// Whether the document's share is held as not answering now (it was given up on moments ago).
bool share_held_silent(const OnShare& share, const std::filesystem::path& path) {
  return share.yes && bounded_io::mount_not_answering(path.native());
}

// Waits for the whole reply while the worker keeps within the limits. The reply is read as it
// arrives (worker_protocol.h): its text straight into the string the outcome keeps.
Exchange await_reply(const spawn::Helper& w, const ParseLimits& limits, const OnShare& share) {
  const auto poll_every =
      std::clamp<nanoseconds>(std::min(limits.cpu, limits.stall) / 8, milliseconds(1), milliseconds(100));
  Exchange ex;
  ReplyReader reader;
  bool received = false;
  // The worker's clock counts every document it served: the budget is on what this one adds.
  const nanoseconds start_cpu = worker_cpu(w.pid, nanoseconds{0});
  nanoseconds cpu = start_cpu;
  auto progressed_at = steady_clock::now();
  // When the share last said it answers, while the worker showed no sign of moving on.
  auto share_answered_at = progressed_at;
  for (;;) {
    auto wait = std::chrono::duration_cast<milliseconds>(poll_every);
    if (limits.deadline) {
      const auto left = std::chrono::ceil<milliseconds>(*limits.deadline - steady_clock::now());
      wait = std::clamp(left, milliseconds(0), wait);
    }
    pollfd pfd{w.fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(wait.count()));
    if (ready > 0) {
      ReplyReader::State state = reader.read_from(w.fd);
      while (state == ReplyReader::State::Done) {
        WorkerReply frame = reader.take();
        if (frame.kind == ReplyKind::Retiring) {
          ex.retiring = true;
        } else if (frame.kind == ReplyKind::Received) {
          ex.own_at_start = received_anon_bytes(frame);
          note_document_taken(w.pid);
        } else {
          ex.end = End::Replied;
          ex.reply = std::move(frame);
          return ex;
        }
        received = received || frame.kind == ReplyKind::Received;
        state = reader.state();
      }
      if (state == ReplyReader::State::Closed) {
        ex.end = received ? End::Died : End::DiedUnread;
        return ex;
      }
      if (state == ReplyReader::State::Broken) {
        ex.end = End::Broken;
        return ex;
      }
      progressed_at = steady_clock::now();
      continue;
    }
    ex.own_peak = std::max(ex.own_peak, worker_own_resident(w.pid));
    if (limits.cancel && limits.cancel->load()) {
      ex.end = End::Cancelled;
      return ex;
    }
    if (limits.deadline && steady_clock::now() >= *limits.deadline) {
      ex.end = End::Deadline;
      return ex;
    }
    const nanoseconds now_cpu = worker_cpu(w.pid, cpu);
    // The worker's own timer ends it at the budget; this is the backstop.
    if (now_cpu - start_cpu >= limits.cpu + std::chrono::seconds(1)) {
      ex.end = End::TimedOut;
      return ex;
    }
    const auto now = steady_clock::now();
    if (now_cpu > cpu) {
      cpu = now_cpu;
      progressed_at = now;
    } else if (now - progressed_at >= limits.stall) {
      ex.end = End::Stalled;
      return ex;
    } else if (share.yes && now - std::max(progressed_at, share_answered_at) >= bounded_io::CALL_BOUND) {
      // A slow share that still answers buys another bound; one that does not ends the wait.
      if (!bounded_io::answers_now(share.folder)) {
        ex.end = End::NoAnswer;
        return ex;
      }
      share_answered_at = steady_clock::now();
    }
  }
}

std::string describe_status(std::optional<int> status) {
  if (!status) return "not reaped";
  if (WIFSIGNALED(*status)) {
    const int sig = WTERMSIG(*status);
    if (sig == SIGPROF || sig == SIGXCPU) return "CPU budget spent";
    return fmt::format("signal {} ({})", sig, ::strsignal(sig));
  }
  if (WIFEXITED(*status)) return fmt::format("exit code {}", WEXITSTATUS(*status));
  return "ended";
}

// Why a worker died on a document, from its wait status: what the worker itself did, or
// something from outside.
enum class Death : std::uint8_t {
  Crashed,        // a fault of its own (a crash signal, or an exit code a sanitizer's report ends with)
  CpuBudget,      // its CPU timer ended it: the document's CPU budget was spent
  OverGrant,      // the document needed more than its grant, by the worker's own accounting
  NotTheDocument  // ended from outside (the user, the kernel's out-of-memory killer, a session
                  // ending): it says nothing of the document
};

// The worker holds the document to its grant itself (an address-space limit that it watches: a
// document that needs more says so in its reply, or in its exit code when it could not reply), so
// a kill that the worker did not announce is never the document's doing, however large the worker
// was: much of a worker's size is this program's code, and the kernel's out-of-memory killer
// takes workers first whatever their size.
Death judge_death(std::optional<int> status) {
  if (!status) return Death::NotTheDocument;
  if (WIFEXITED(*status)) {
    const int code = WEXITSTATUS(*status);
    if (code == WORKER_EXIT_OVER_GRANT) return Death::OverGrant;
    return code == 0 ? Death::NotTheDocument : Death::Crashed;
  }
  if (!WIFSIGNALED(*status)) return Death::NotTheDocument;
  switch (WTERMSIG(*status)) {
    case SIGPROF:
    case SIGXCPU: return Death::CpuBudget;
    case SIGSEGV:
    case SIGBUS:
    case SIGILL:
    case SIGFPE:
    case SIGABRT:
    case SIGSYS:
    case SIGTRAP: return Death::Crashed;
    default: return Death::NotTheDocument;
  }
}

// The outcome of a worker's reply, with its line on standard error for a failure.
ParseOutcome outcome_of(WorkerReply reply, const std::filesystem::path& path) {
  switch (reply.kind) {
    case ReplyKind::Text: return {Kind::Text, std::move(reply.payload)};
    case ReplyKind::NoText: return {};
    case ReplyKind::Error:
      fmt::print(stderr, "parser error {}: {}\n", path.string(), reply.payload);
      return {Kind::Failed, {}};
    case ReplyKind::OutOfMemory:  // even the largest grant was not enough
    case ReplyKind::Abort:
    case ReplyKind::Received:
    case ReplyKind::Retiring:
      fmt::print(stderr, "parser panic on {}\n", path.string());
      append_app_log("parser", fmt::format("{} failed: {}", path.string(), reply.payload));
      return {Kind::Failed, {}};
  }
  return {};
}

// A document given up for a reason that is not its own: tried again on the next run.
ParseOutcome unfinished(const std::filesystem::path& path, std::string_view why) {
  append_app_log("parser", fmt::format("{}: {}, tried again on the next run", path.string(), why));
  return {Kind::Unfinished, {}};
}

std::uint32_t whole_seconds(nanoseconds d) {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// The document's CPU budget for this request: the limit, and no more than the deadline leaves.
std::uint32_t cpu_budget_ms(const ParseLimits& limits) {
  auto cpu = std::chrono::duration_cast<milliseconds>(limits.cpu);
  if (limits.deadline) {
    const auto left = std::chrono::ceil<milliseconds>(*limits.deadline - steady_clock::now());
    cpu = std::clamp(left, milliseconds(1), cpu);
  }
  return static_cast<std::uint32_t>(std::max<std::int64_t>(cpu.count(), 1));
}

ParseOutcome serve_in_worker(const std::filesystem::path& path, std::uint32_t head_bytes, const ParseLimits& limits);

// What becomes of a document that needed more than its grant: run again now, left to the caller,
// failed (it had the largest grant), or given up with the caller (a cancel or the deadline).
enum class More : std::uint8_t { RunAgain, Later, Fail, GaveUp };

// Returns the grant to the budget when it goes out of scope.
struct Grant {
  MemoryBudget& budget;
  std::uint64_t bytes;
  bool urgent;
  ~Grant() { budget.give_back(bytes, urgent); }
};

}  // namespace

unsigned worker_count(unsigned processors) { return std::clamp(processors, 1u, 8u); }

namespace {

MemoryBudget* new_budget(const std::filesystem::path& meminfo) {
  return new MemoryBudget(extraction_budget_for(machine_memory_bytes(meminfo)),
                          worker_count(std::thread::hardware_concurrency()));
}

// The budget in force. Budgets are leaked on purpose, like the pool that uses them: one replaced
// by size_extraction_budget_from still takes back the grants taken from it.
std::atomic<MemoryBudget*>& budget_in_force() {
  static std::atomic<MemoryBudget*> budget{new_budget("/proc/meminfo")};
  return budget;
}

}  // namespace

MemoryBudget& extraction_budget() { return *budget_in_force().load(); }

void size_extraction_budget_from(const std::filesystem::path& meminfo) { budget_in_force().store(new_budget(meminfo)); }

void set_worker_program(std::string program) {
  {
    std::lock_guard lock(pool().mu);
    pool().program = std::move(program);
  }
  end_idle_workers();
}

PoolFigures pool_figures() {
  const PoolCounters& c = counters();
  return {c.documents_sent.load(),          c.sent_again.load(),
          c.tried_again_after_death.load(), c.run_again_with_more_memory.load(),
          c.workers_started.load(),         static_cast<double>(c.ns_waiting_for_memory.load()) / 1e9};
}

void end_idle_workers() {
  Pool& p = pool();
  std::vector<spawn::Helper> idle;
  {
    std::lock_guard lock(p.mu);
    for (auto& s : p.slots) {
      if (!s.busy && s.helper.pid > 0) idle.push_back(std::exchange(s.helper, {}));
    }
  }
  for (auto& w : idle) end_worker(w, /*kill_first=*/true);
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
    if (s.busy && s.has_document && s.path == path.string() && s.helper.pid > 0) return s.helper.pid;
  }
  return std::nullopt;
}

ParseOutcome extract_in_worker(const std::filesystem::path& path, const ParseLimits& limits) {
  return serve_in_worker(path, 0, limits);
}

ParseOutcome read_head_in_worker(const std::filesystem::path& path, std::uint32_t bytes, const ParseLimits& limits) {
  return serve_in_worker(path, std::max<std::uint32_t>(bytes, 1), limits);
}

namespace {

// A document on a share that does not answer: left for when it does. Not the document's doing.
ParseOutcome no_answer(const std::filesystem::path& path, bool logged) {
  if (logged) {
    append_app_log("parser", fmt::format("{}: its network folder does not answer; worker given up", path.string()));
  }
  return {Kind::NoAnswer, {}};
}

// One request's road through the pool; `outside_deaths` counts the workers ended from outside
// while they had the document.
ParseOutcome serve(const std::filesystem::path& path, std::uint32_t head_bytes, const ParseLimits& limits,
                   int& outside_deaths) {
  Pool& p = pool();
  MemoryBudget& budget = extraction_budget();
  const OnShare share = share_of(path);
  if (share_held_silent(share, path)) return no_answer(path, false);
  const std::uint64_t largest = budget.largest_grant(limits.urgent);
  std::uint64_t want = limits.heavy ? largest : budget.ordinary_grant();
  if (limits.heavy) ++counters().run_again_with_more_memory;
  int resends = 0;
  bool crashed_once = false;
  for (;;) {
    const auto asked_at = steady_clock::now();
    const auto taken = budget.take(want, limits.urgent, limits.deadline, limits.cancel);
    counters().ns_waiting_for_memory += static_cast<std::uint64_t>((steady_clock::now() - asked_at).count());
    if (!taken) return unfinished(path, "no memory or worker in time");
    const Grant grant{budget, *taken, limits.urgent};
    const auto index = borrow(p, path, limits);
    if (!index) return unfinished(path, "no worker in time");
    // The wait for memory and a worker may have outlasted the share.
    if (share_held_silent(share, path)) {
      give_back_unused(p, *index);
      return no_answer(path, false);
    }
    auto started = ready_worker(p, *index);
    if (!started) {
      give_back(p, *index, {});
      fmt::print(stderr, "parser back-pressure: skip {}\n", path.string());
      append_app_log("parser", fmt::format("no extraction worker: {}", started.error().text()));
      return {Kind::BackPressure, {}};
    }
    spawn::Helper w = *started;

    WorkerRequest request;
    request.cpu_ms = cpu_budget_ms(limits);
    request.grant_mib = static_cast<std::uint32_t>(grant.bytes >> 20);
    request.head_bytes = head_bytes;
    request.path = path.native();
    Exchange ex;
    ex.end = End::DiedUnread;
    ++counters().documents_sent;
    if (send_all(w.fd, encode_request(request))) ex = await_reply(w, limits, share);

    // A document that needs more runs again once, with the largest grant (each run costs the
    // document's whole work again, so there is no ladder of steps), or is left to the caller to
    // run so; with the largest grant already, it fails.
    const auto needs_more = [&]() -> More {
      if (gave_up(limits)) return More::GaveUp;
      if (grant.bytes >= largest) return More::Fail;
      const bool later = limits.heavy_later;
      append_app_log("parser", fmt::format("{}: needs more than {} MiB, {} with {} MiB", path.string(),
                                           grant.bytes >> 20, later ? "left for a run" : "run again", largest >> 20));
      if (later) return More::Later;
      ++counters().run_again_with_more_memory;
      want = largest;
      return More::RunAgain;
    };

    if (ex.end == End::Replied) {
      if (ex.retiring) {
        end_worker(w, /*kill_first=*/false);
        w = {};
      }
      give_back(p, *index, w);
      if (ex.reply.kind == ReplyKind::OutOfMemory) {
        const More next = needs_more();
        if (next == More::RunAgain) continue;
        if (next == More::Later) return {Kind::NeedsMore, {}};
        if (next == More::GaveUp) return unfinished(path, "given up while it needed more memory");
      }
      return outcome_of(std::move(ex.reply), path);
    }
    // A worker that died is reaped as it is; any other is killed first. One caught in a share that
    // does not answer cannot end before the share answers: it is not waited for at all.
    const bool died = ex.end == End::Died || ex.end == End::DiedUnread;
    const milliseconds wait =
        died ? DEAD_WORKER_WAIT : (ex.end == End::NoAnswer ? milliseconds(0) : KILLED_WORKER_WAIT);
    const std::optional<int> status = end_worker(w, /*kill_first=*/!died, wait);
    give_back(p, *index, {});

    switch (ex.end) {
      case End::DiedUnread:
        // It never had the document: a new worker gets it.
        if (++resends <= RESENDS && !gave_up(limits)) {
          ++counters().sent_again;
          continue;
        }
        return unfinished(path, fmt::format("workers ended before reading it ({})", describe_status(status)));
      case End::NoAnswer: return no_answer(path, true);
      case End::Cancelled: fmt::print(stderr, "parser cancelled on {}\n", path.string()); return {Kind::Unfinished, {}};
      case End::Stalled:
        fmt::print(stderr, "parser timeout (>{}s) on {}\n", whole_seconds(limits.stall), path.string());
        return unfinished(path, "worker stalled");
      case End::Deadline:
        fmt::print(stderr, "parser timeout (>{}s) on {}\n", whole_seconds(PARSER_TIMEOUT), path.string());
        return unfinished(path, "the caller's deadline passed");
      case End::TimedOut:
        fmt::print(stderr, "parser timeout (>{}s) on {}\n", whole_seconds(limits.cpu), path.string());
        append_app_log("parser", fmt::format("{} failed: worker ended (CPU budget spent)", path.string()));
        return {Kind::Failed, {}};
      case End::Died: {
        const Death death = judge_death(status);
        if (death == Death::CpuBudget) {
          fmt::print(stderr, "parser timeout (>{}s) on {}\n", whole_seconds(limits.cpu), path.string());
          append_app_log("parser", fmt::format("{} failed: worker ended (CPU budget spent)", path.string()));
          return {Kind::Failed, {}};
        }
        if (death == Death::OverGrant) {
          const More next = needs_more();
          if (next == More::RunAgain) continue;
          if (next == More::Later) return {Kind::NeedsMore, {}};
          if (next == More::GaveUp) return unfinished(path, "given up while it needed more memory");
          fmt::print(stderr, "parser panic on {}\n", path.string());
          append_app_log("parser", fmt::format("{} failed: needs more than {} MiB (worker ended: {})", path.string(),
                                               grant.bytes >> 20, describe_status(status)));
          return {Kind::Failed, {}};
        }
        // A worker ended from outside says nothing of the document: a new one takes it, as many
        // times as the caller allows.
        if (death == Death::NotTheDocument) {
          ++outside_deaths;
          if (outside_deaths < std::max(limits.outside_tries, 1) && !gave_up(limits)) {
            ++counters().tried_again_after_death;
            append_app_log("parser", fmt::format("{}: worker ended from outside ({}), tried again in a new worker",
                                                 path.string(), describe_status(status)));
            continue;
          }
          fmt::print(stderr, "parser cancelled on {}\n", path.string());
          return unfinished(path, fmt::format("worker ended from outside ({}; its own memory had grown by {} MiB, "
                                              "its grant {} MiB)",
                                              describe_status(status), ex.growth() >> 20, grant.bytes >> 20));
        }
        // A crash may be a fluke of the worker or the document's; a second one in a fresh worker
        // is the document's.
        if (!crashed_once && !gave_up(limits)) {
          crashed_once = true;
          ++counters().tried_again_after_death;
          append_app_log("parser", fmt::format("{}: worker ended ({}), tried once more in a new worker", path.string(),
                                               describe_status(status)));
          continue;
        }
        break;
      }
      case End::Broken:
      case End::Replied: break;
    }
    fmt::print(stderr, "parser panic on {}\n", path.string());
    append_app_log("parser", fmt::format("{} failed: worker ended ({})", path.string(),
                                         ex.end == End::Broken ? "broken reply" : describe_status(status)));
    return {Kind::Failed, {}};
  }
}

ParseOutcome serve_in_worker(const std::filesystem::path& path, std::uint32_t head_bytes, const ParseLimits& limits) {
  int outside_deaths = 0;
  ParseOutcome outcome = serve(path, head_bytes, limits, outside_deaths);
  outcome.outside_deaths = outside_deaths;
  return outcome;
}

}  // namespace

}  // namespace sorvik::extract
