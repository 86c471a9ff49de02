// The service client and the requests the program sends.
#include "service/client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/fd_io.h"
#include "core/process.h"
#include "text/utf8.h"
#include "volumes/service_version.h"

namespace sorvik::service {
namespace {

using namespace std::chrono_literals;

// Sends requests to the service over a Unix socket, one connection for each, and turns the answers
// into program types. pipe_request connects, checks the peer, sends the line and reads the first
// line of the answer; pipe_request_when_free repeats that after busy answers. The ServiceAnswer
// owns the connection, so it must outlive the reading of the body lines that follow an "OK". For
// an event stream it passes to a ServiceEvents object, whose thread reads until the object is
// destroyed. Callers on different threads share only the test options, which this mutex guards.
std::mutex g_options_mu;                      // guards g_test_options
std::optional<ClientOptions> g_test_options;  // set by tests only

// Connects to the socket; -1 with errno on failure.
int connect_socket(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating zero, which the copy below includes, so a path exactly
  // as long as the field is refused too.
  if (path.native().size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved because close may change errno, and pipe_request reads it to tell a full queue from an
    // absent service.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// The peer is the installed service: the expected user, running the expected program.
bool server_is_service(int fd, const ClientOptions& options) {
  // Filled in by the kernel, so the peer cannot choose what user or process id is reported here.
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != options.server_uid) return false;
  std::error_code ec;
  // fs-gate: system /proc: the peer's executable
  const auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", peer.pid), ec);
  // Another user may not read the program of a root process; then the server's uid (root, the
  // only user who can place a socket in /run) is what is checked.
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) return true;
  if (ec) return false;
  // fs-gate: system the service's fixed executable path
  const auto expected = std::filesystem::weakly_canonical(options.server_exe, ec);
  // The link under /proc names the resolved file, so the expected path has its symbolic links
  // resolved as well before the two are compared.
  return !ec && exe == expected;
}

std::string trim_end(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

ClientOptions client_options() {
  std::lock_guard lock(g_options_mu);
  // Returns a copy made under the lock, so a request keeps the same options even if a test changes
  // them meanwhile.
  return g_test_options.value_or(ClientOptions{});
}

void set_client_options_for_testing(std::optional<ClientOptions> options) {
  std::lock_guard lock(g_options_mu);
  g_test_options = std::move(options);
}

// Takes over the descriptor: from here on the destructor closes it, which covers the early return
// in pipe_request after the answer object exists.
ServiceAnswer::ServiceAnswer(int fd) : fd_(fd), reader_(fd) {}
ServiceAnswer::~ServiceAnswer() { ::close(fd_); }

// False means a read error only. A connection closed without an answer gives true and an empty
// line, which callers then treat as not being "OK".
bool ServiceAnswer::read_first_line() {
  const auto first = reader_.next();
  if (first.status == volumes::LineRead::Status::Error) return false;
  first_ = trim_end(first.text);  // the end of input gives an empty line
  return true;
}

std::unique_ptr<ServiceAnswer> pipe_request(std::string_view request, int timeout_seconds,
                                            const ClientOptions& options) {
  // Limits only the wait for a connection. With a timeout of 3 seconds, a full queue is retried
  // every 200 ms until that time is over; reading the answer has its own limit, set below.
  const auto deadline = clock().steady_now() + std::chrono::seconds(timeout_seconds);
  int fd = -1;
  for (;;) {
    fd = connect_socket(options.socket_path);
    if (fd >= 0) break;
    // A full listen queue is the busy pipe of this protocol; anything else means no service.
    if (errno != EAGAIN || clock().steady_now() >= deadline) return nullptr;
    clock().sleep_for(200ms);
  }
  if (!server_is_service(fd, options)) {
    std::fputs("[service] 파이프 상대가 Sorvik 서비스가 아님 — 무시\n", stderr);
    ::close(fd);
    return nullptr;
  }
  // These limits stay on the socket for as long as the answer lives, so they also apply to each
  // later read of body lines or of an event stream.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(options.answer_timeout.count());
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // A refused request may be closed before it is read: its answer ("ERR busy") is still read.
  const bool sent = send_all(fd, std::string(request) + "\n");
  auto answer = std::make_unique<ServiceAnswer>(fd);
  // A failed send is forgiven only if the service still left a line to read. After a successful
  // send an empty first line is passed on, and the caller decides what it means.
  if (!answer->read_first_line() || (!sent && answer->first_line().empty())) return nullptr;
  if (answer->first_line() == BUSY_ANSWER) {
    std::fprintf(stderr, "[service] %s: the service is busy with this user's other requests\n",
                 std::string(request).c_str());
  }
  return answer;
}

// The wait after the given number of busy answers in a row: the first wait, then twice, four times
// and so on. The loop stops once the longest wait is reached, which also keeps the doubling from
// overflowing, and the final min trims a last doubling that went past it.
std::chrono::seconds busy_wait(unsigned busy_answers) {
  std::chrono::seconds wait = BUSY_FIRST_WAIT;
  for (unsigned i = 1; i < busy_answers && wait < BUSY_LONGEST_WAIT; ++i) wait *= 2;
  return std::min(wait, std::chrono::seconds(BUSY_LONGEST_WAIT));
}

// Retries for as long as the service says it is busy; the timeout applies to each attempt, not to
// the whole. Null means that an attempt failed or that the program is closing, so callers cannot
// tell these apart.
std::unique_ptr<ServiceAnswer> pipe_request_when_free(std::string_view request, int timeout_seconds,
                                                      const ClientOptions& options) {
  for (unsigned busy = 1;; ++busy) {
    auto answer = pipe_request(request, timeout_seconds, options);
    if (!answer || answer->first_line() != BUSY_ANSWER) return answer;
    answer.reset();  // the connection is not held while waiting
    // Waited in short steps, so that a closing program does not wait for the whole of it.
    const auto until = clock().steady_now() + busy_wait(busy);
    while (clock().steady_now() < until) {
      if (CLOSING.load()) return nullptr;
      // Rounded up, so that a remainder below one millisecond does not become a zero sleep. With
      // 950 ms left the sleeps are about 200, 200, 200, 200 and 150 ms, and CLOSING is looked at
      // before each.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock().steady_now());
      clock().sleep_for(std::clamp<std::chrono::milliseconds>(left, 1ms, 200ms));
    }
  }
}

std::optional<std::string> service_ping() {
  auto answer = pipe_request("PING", 3);
  if (!answer) return std::nullopt;
  return answer->first_line();
}

std::string service_status_of(const std::optional<std::string>& ping_answer) {
  // An answer without the "OK " prefix, such as the busy answer, is reported like no service at
  // all.
  if (!ping_answer || ping_answer->size() < 3 || !ping_answer->starts_with("OK ")) return "none";
  const std::string_view version = std::string_view(*ping_answer).substr(3);
  return volumes::version_is_newer(version, SERVICE_VERSION) ? "outdated" : "ok";
}

std::optional<volumes::JournalPosition> service_position(const std::string& root) {
  const auto drive = drive_spec_of(root);
  if (!drive) return std::nullopt;
  // Sent once without waiting for a busy service: a busy answer lacks the "OK " prefix and so
  // gives no position.
  auto answer = pipe_request(fmt::format("POS {}", *drive), 10);
  if (!answer) return std::nullopt;
  const std::string& line = answer->first_line();
  if (line.size() < 3 || !line.starts_with("OK ")) return std::nullopt;
  return parse_position(std::string_view(line).substr(3));
}

// Expects a position line, then one line per change ("U" or "R", a tab, the path), then a single
// ".". Input that ends or breaks before the "." gives nothing at all, so a caller never receives
// the new position together with only part of the changes leading to it.
std::optional<volumes::CatchUp> read_usn_body(const volumes::LineSource& next_line) {
  auto first = next_line();
  if (first.status != volumes::LineRead::Status::Line) return std::nullopt;
  const auto position = parse_position(first.text);
  if (!position) return std::nullopt;
  volumes::CatchUp out;
  out.position = *position;
  for (;;) {
    auto line = next_line();
    if (line.status != volumes::LineRead::Status::Line) return std::nullopt;
    if (line.text == ".") return out;
    // The size test comes first because it makes the index below and the substr(2) valid; a line
    // of just "U" is rejected here.
    if (line.text.size() < 2 || line.text[1] != '\t' || (line.text[0] != 'U' && line.text[0] != 'R')) {
      return std::nullopt;
    }
    out.changes.push_back(
        {line.text[0] == 'U' ? volumes::UsnChangeKind::Upsert : volumes::UsnChangeKind::Remove, line.text.substr(2)});
  }
}

std::expected<volumes::CatchUp, volumes::CatchUpError> service_catch_up(const std::string& root,
                                                                        std::uint64_t journal_id,
                                                                        std::int64_t next_usn) {
  const auto unavailable = std::unexpected(volumes::CatchUpError::Unavailable);
  const auto drive = drive_spec_of(root);
  if (!drive) return unavailable;
  auto answer = pipe_request(fmt::format("USN {} {} {}", *drive, journal_id, next_usn), 120);
  if (!answer) return unavailable;
  // Kept apart from the other failures: the service did answer, but reports the requested range as
  // lost. A busy, missing or malformed answer is Unavailable instead.
  if (answer->first_line() == "ERR lost") return std::unexpected(volumes::CatchUpError::Lost);
  if (answer->first_line() != "OK") return unavailable;
  auto body = read_usn_body(answer->lines().source());
  if (!body) return unavailable;
  return std::move(*body);
}

std::optional<volumes::ScanListing> service_scan(const std::string& root, bool include_all) {
  const auto drive = drive_spec_of(root);
  if (!drive) return std::nullopt;
  // Unlike the position and catch-up requests, a scan waits for its turn when the service is busy,
  // so this call can block far longer than the 120 seconds of one attempt.
  auto answer = pipe_request_when_free(fmt::format("SCAN {}{}", *drive, include_all ? " ALL" : ""), 120);
  if (!answer || answer->first_line() != "OK") return std::nullopt;
  return volumes::parse_scan_listing(answer->lines().source());
}

}  // namespace sorvik::service

namespace sorvik::service {

namespace {

// The client end of an event stream: a thread reading the answer until the source is dropped
// (which shuts the connection down, ending the read at once).
class ServiceEvents : public fs_watch::EventSource {
 public:
  ServiceEvents(std::unique_ptr<ServiceAnswer> answer, fs_watch::TreeWatcher::Sink sink)
      : answer_(std::move(answer)), sink_(std::move(sink)) {
    // Started in the body, when the answer, the sink and the stop flag that run uses are already
    // initialised.
    thread_ = std::thread([this] { run(); });
  }
  ~ServiceEvents() override {
    // The order matters. The flag is set first, so that run does not report the ending as lost
    // events; the shutdown then wakes a blocked read, without which the join could hang. The
    // descriptor is closed only after the join, when answer_ is destroyed, so the thread never
    // reads from a number that has been reused.
    stopping_.store(true);
    ::shutdown(answer_->fd(), SHUT_RDWR);
    thread_.join();
  }
  ServiceEvents(const ServiceEvents&) = delete;
  ServiceEvents& operator=(const ServiceEvents&) = delete;
  const char* kind() const override { return "service"; }
  std::size_t watched_count() const override { return 0; }

 private:
  void run() {
    const auto deliver = [this](fs_watch::WatchBatch b) {
      // An exception leaving a thread's function would terminate the program, so one thrown by the
      // sink is dropped together with its batch.
      try {
        sink_(std::move(b));
      } catch (...) {
      }
    };
    (void)read_event_stream(answer_->lines().source(), deliver);
    // Any end that the destructor did not cause, orderly or not, means later file changes go
    // unseen. The sink is told so through an overflow error.
    if (stopping_.load()) return;
    fs_watch::WatchBatch lost;
    lost.errors.push_back({fs_watch::WatchError::Kind::Overflow, "the service's event stream ended"});
    deliver(std::move(lost));
  }

  std::unique_ptr<ServiceAnswer> answer_;
  fs_watch::TreeWatcher::Sink sink_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace

// Collects events until a "." line and hands them over as one batch. The result is true only if
// the input ends between batches; events still waiting for their "." at the end or at a bad line
// are not delivered.
bool read_event_stream(const volumes::LineSource& next_line, const fs_watch::TreeWatcher::Sink& sink) {
  fs_watch::WatchBatch batch;
  for (;;) {
    auto line = next_line();
    if (line.status == volumes::LineRead::Status::End) return batch.events.empty() && batch.errors.empty();
    if (line.status != volumes::LineRead::Status::Line) return false;
    const std::string& t = line.text;
    if (t == ".") {
      // The exchange leaves an empty batch for the next round. A "." with nothing before it does
      // not call the sink.
      if (!batch.events.empty() || !batch.errors.empty()) sink(std::exchange(batch, {}));
      continue;
    }
    if (t == "O") {
      batch.errors.push_back({fs_watch::WatchError::Kind::Overflow, "the service lost file events"});
      continue;
    }
    // Accepts lines such as "C", a tab and "/a/b": a known letter, the separator and an absolute
    // path. Anything else ends the reading, because the stream can no longer be followed reliably.
    if (t.size() < 3 || t[1] != '\t' || t[2] != '/' || (t[0] != 'C' && t[0] != 'M' && t[0] != 'R')) return false;
    const auto kind = t[0] == 'C'   ? fs_watch::EventKind::Create
                      : t[0] == 'R' ? fs_watch::EventKind::Remove
                                    : fs_watch::EventKind::Modify;
    // Stamped with the time the line was read here, since the line carries no time of its own.
    batch.events.push_back({kind, {t.substr(2)}, std::chrono::steady_clock::now(), {}});
  }
}

Result<std::unique_ptr<fs_watch::EventSource>> service_events(const std::string& root,
                                                              fs_watch::TreeWatcher::Sink sink) {
  const auto drive = drive_spec_of(root);
  if (!drive) return fail(AppError::msg(fmt::format("service events: not a drive root: {}", root)));
  auto answer = pipe_request(fmt::format("EVENTS {}", *drive), 10);
  if (!answer) return fail(AppError::msg("service events: no answer from the service"));
  if (answer->first_line() != "OK") {
    return fail(AppError::msg(fmt::format("service events: {}", answer->first_line())));
  }
  // Starting the reader thread can throw; the failure becomes an error result, and the connection
  // is closed as the answer is destroyed.
  try {
    return std::unique_ptr<fs_watch::EventSource>(new ServiceEvents(std::move(answer), std::move(sink)));
  } catch (const std::exception& e) {
    return fail(AppError::msg(fmt::format("service events: {}", e.what())));
  }
}

}  // namespace sorvik::service
