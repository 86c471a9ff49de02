// run_parser: a slot from live_parsers, a detached thread per file and a one-shot hand-off
// that the caller waits on with a deadline. A late result is dropped; the slot goes back
// exactly once, when the thread's work is over (or when the thread never started).
#include "extract/parser.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <fmt/std.h>

namespace sorvik::extract {

std::atomic<std::uint64_t> live_parsers{0};

namespace {

struct Aborted {
  std::string message;
};
using Message = std::variant<ExtractResult, Aborted>;

// The hand-off: one message from the parser thread to the caller.
struct Channel {
  std::mutex mu;  // guards message and sender_gone
  std::condition_variable cv;
  std::optional<Message> message;
  bool sender_gone = false;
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

// Marks the channel as having lost its sender when the thread's work ends without a message.
struct SenderGuard {
  std::shared_ptr<Channel> channel;
  ~SenderGuard() {
    {
      std::lock_guard lock(channel->mu);
      channel->sender_gone = true;
    }
    channel->cv.notify_all();
  }
};

void parser_work(std::filesystem::path path, Extractor extractor, std::shared_ptr<Channel> channel, Slot slot) {
  {
    SenderGuard guard{channel};
    Message message = Aborted{};
    try {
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

}  // namespace

ParseOutcome run_parser(const std::filesystem::path& path) {
  return run_parser_with(path, &extract_text, PARSER_TIMEOUT);
}

ParseOutcome run_parser_with(const std::filesystem::path& path, Extractor extractor, std::chrono::milliseconds timeout) {
  auto slot = Slot::take();
  if (!slot) {
    fmt::print(stderr, "parser back-pressure: skip {}\n", path.string());
    return {ParseOutcome::Kind::BackPressure, {}};
  }
  auto channel = std::make_shared<Channel>();
  // If the thread cannot be started, the work (and its slot) is destroyed unrun and the
  // system_error reaches the caller.
  std::thread(parser_work, path, std::move(extractor), channel, std::move(*slot)).detach();

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<Message> message;
  {
    std::unique_lock lock(channel->mu);
    channel->cv.wait_until(lock, deadline, [&] { return channel->message.has_value() || channel->sender_gone; });
    message = std::move(channel->message);
  }
  if (!message) {
    fmt::print(stderr, "parser timeout (>{}s) on {}\n", PARSER_TIMEOUT.count(), path.string());
    return {};
  }
  if (auto* aborted = std::get_if<Aborted>(&*message)) {
    (void)aborted;
    fmt::print(stderr, "parser panic on {}\n", path.string());
    return {};
  }
  auto& result = std::get<ExtractResult>(*message);
  if (!result) {
    fmt::print(stderr, "parser error {}: {}\n", path.string(), result.error().text());
    return {};
  }
  if (!*result) return {};
  return {ParseOutcome::Kind::Text, std::move(**result)};
}

}  // namespace sorvik::extract
