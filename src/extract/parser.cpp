// run_parser: a slot from live_parsers, a detached thread per file and a one-shot hand-off
// that the caller waits on while the thread's own CPU clock stays under the limit. A thread
// given up on is asked to stop; its late result is dropped, and its slot goes back exactly
// once, when its work is over (or when the thread never started).
#include "extract/parser.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <fmt/std.h>

#include "core/log.h"
#include "extract/worker_pool.h"

namespace sorvik::extract {

std::atomic<std::uint64_t> live_parsers{0};
std::atomic<std::uint64_t> abandoned_parsers{0};

namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;

struct Aborted {
  std::string message;
};
using Message = std::variant<ExtractResult, Aborted>;

// The hand-off between one parser thread and its caller.
struct Channel {
  std::atomic<bool> stop{false};  // set by the caller when it gives up; read by the readers
  std::mutex mu;                  // guards everything below
  std::condition_variable cv;
  std::optional<Message> message;
  bool sender_gone = false;
  bool abandoned = false;              // the caller gave up; the thread reports its own end
  std::optional<clockid_t> cpu_clock;  // the parser thread's CPU clock, once it runs
  std::string path;                    // for the log line of an abandoned thread
};

// Owns one slot of live_parsers; gives it back once, when destroyed.
class Slot {
 public:
  static std::optional<Slot> take() {
    std::uint64_t n = live_parsers.load();
    do {
      if (n >= MAX_LIVE_PARSERS) return std::nullopt;
    } while (!live_parsers.compare_exchange_weak(n, n + 1));
    return Slot();
  }
  Slot(Slot&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  Slot& operator=(Slot&&) = delete;
  ~Slot() {
    if (held_) live_parsers.fetch_sub(1);
  }

 private:
  Slot() = default;
  bool held_ = true;
};

// Marks the channel as having lost its sender when the thread's work ends, and accounts for
// the end of a thread that was given up on.
struct SenderGuard {
  std::shared_ptr<Channel> channel;
  ~SenderGuard() {
    bool abandoned;
    {
      std::lock_guard lock(channel->mu);
      channel->sender_gone = true;
      abandoned = channel->abandoned;
    }
    channel->cv.notify_all();
    if (abandoned) {
      const auto left = abandoned_parsers.fetch_sub(1) - 1;
      append_app_log("parser", fmt::format("given-up parser ended: {} ({} still running)", channel->path, left));
    }
  }
};

void parser_work(std::filesystem::path path, Extractor extractor, std::shared_ptr<Channel> channel, Slot slot) {
  {
    SenderGuard guard{channel};
    if (clockid_t id; pthread_getcpuclockid(pthread_self(), &id) == 0) {
      std::lock_guard lock(channel->mu);
      channel->cpu_clock = id;
    }
    Message message = Aborted{};
    try {
      StopScope stop(&channel->stop);
      message = extractor(path);
    } catch (const std::exception& e) {
      message = Aborted{e.what()};
    } catch (...) {
      message = Aborted{"unknown exception"};
    }
    {
      std::lock_guard lock(channel->mu);
      channel->message = std::move(message);
    }
  }
  // The slot is given back only now, after the outcome was handed over.
  { Slot released = std::move(slot); }
}

// CPU time the parser thread has used so far; 0 before it runs, the last value once it ended.
nanoseconds thread_cpu(const std::optional<clockid_t>& clock, nanoseconds last) {
  timespec ts{};
  if (!clock || clock_gettime(*clock, &ts) != 0) return last;
  return std::chrono::seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec);
}

enum class GiveUp : std::uint8_t { No, TimedOut, Stalled, Cancelled };

// Waits for the message while the thread runs within the limits; the reason to give up else.
GiveUp wait_for_message(Channel& ch, const ParseLimits& limits, std::optional<Message>& message) {
  const auto poll = std::clamp<nanoseconds>(std::min(limits.cpu, limits.stall) / 8, std::chrono::milliseconds(1),
                                            std::chrono::milliseconds(200));
  nanoseconds cpu{0};
  auto progressed_at = steady_clock::now();
  std::unique_lock lock(ch.mu);
  for (;;) {
    if (ch.cv.wait_for(lock, poll, [&] { return ch.message.has_value() || ch.sender_gone; })) {
      message = std::move(ch.message);
      return GiveUp::No;
    }
    if (limits.cancel && limits.cancel->load()) return GiveUp::Cancelled;
    const nanoseconds now_cpu = thread_cpu(ch.cpu_clock, cpu);
    if (now_cpu >= limits.cpu) return GiveUp::TimedOut;
    const auto now = steady_clock::now();
    if (now_cpu > cpu) {
      cpu = now_cpu;
      progressed_at = now;
    } else if (now - progressed_at >= limits.stall) {
      return GiveUp::Stalled;
    }
  }
}

// Asks the thread to stop and records it as given up; it reports its own end in the log.
void give_up(Channel& ch, const std::filesystem::path& path, GiveUp why) {
  ch.stop.store(true);
  {
    std::lock_guard lock(ch.mu);
    if (ch.sender_gone) return;  // it ended just now: nothing is left running
    ch.abandoned = true;
    ch.path = path.string();
  }
  const auto running = abandoned_parsers.fetch_add(1) + 1;
  const char* reason = why == GiveUp::Cancelled ? "cancelled" : why == GiveUp::Stalled ? "stalled" : "CPU time-out";
  append_app_log("parser", fmt::format("gave up on {} ({}); {} given-up parser(s) running, {} live", path.string(),
                                       reason, running, live_parsers.load()));
}

}  // namespace

ParseOutcome run_parser(const std::filesystem::path& path, const std::atomic<bool>* cancel) {
  ParseLimits limits;
  limits.cancel = cancel;
  return run_parser(path, limits);
}

ParseOutcome run_parser(const std::filesystem::path& path, const ParseLimits& limits) {
  if (limits.cancel && limits.cancel->load()) return {ParseOutcome::Kind::Unfinished, {}};
  return extract_in_worker(path, limits);
}

ParseOutcome outcome_of_empty_file(const std::filesystem::path& path) {
  if (is_plain_text_ext(path)) return {ParseOutcome::Kind::Text, {}};
  if (!is_extractable_ext(path)) return {};
  return {ParseOutcome::Kind::Failed, {}};
}

ParseOutcome run_parser_with(const std::filesystem::path& path, Extractor extractor, const ParseLimits& limits) {
  // A cancelled caller starts no new parser.
  if (limits.cancel && limits.cancel->load()) return {ParseOutcome::Kind::Unfinished, {}};
  auto slot = Slot::take();
  if (!slot) {
    fmt::print(stderr, "parser back-pressure: skip {}\n", path.string());
    return {ParseOutcome::Kind::BackPressure, {}};
  }
  auto channel = std::make_shared<Channel>();
  // If the thread cannot be started, the work (and its slot) is destroyed unrun and the
  // system_error reaches the caller.
  std::thread(parser_work, path, std::move(extractor), channel, std::move(*slot)).detach();

  std::optional<Message> message;
  const GiveUp why = wait_for_message(*channel, limits, message);
  if (why != GiveUp::No) {
    give_up(*channel, path, why);
    if (why == GiveUp::Cancelled) {
      fmt::print(stderr, "parser cancelled on {}\n", path.string());
    } else {
      fmt::print(stderr, "parser timeout (>{}s) on {}\n", PARSER_TIMEOUT.count(), path.string());
    }
    return {ParseOutcome::Kind::Unfinished, {}};
  }
  if (!message || std::holds_alternative<Aborted>(*message)) {  // an abort, or the thread ended without a word
    fmt::print(stderr, "parser panic on {}\n", path.string());
    return {ParseOutcome::Kind::Failed, {}};
  }
  auto& result = std::get<ExtractResult>(*message);
  if (!result) {
    fmt::print(stderr, "parser error {}: {}\n", path.string(), result.error().text());
    return {ParseOutcome::Kind::Failed, {}};
  }
  if (!*result) return {};
  return {ParseOutcome::Kind::Text, std::move(**result)};
}

}  // namespace sorvik::extract
