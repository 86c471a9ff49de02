// The caller's side: the rule, the idle helpers, the abandoned ones and the remembered stalls.
#include "platform/bounded_io/bounded_io.h"
#include "platform/bounded_io/listing.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/fd_io.h"
#include "core/language.h"
#include "paths/paths.h"
#include "platform/mounts/mounts.h"
#include "platform/mounts/network_path.h"
#include "platform/spawn/spawn.h"

namespace sorvik::bounded_io {

namespace {

using Clock = std::chrono::steady_clock;

// Helpers kept started between calls; more are ended as they come back.
constexpr std::size_t kMaxIdle = 2;

// One mount that did not answer.
struct Stall {
  int stuck = 0;             // abandoned helpers not yet ended
  Clock::time_point last{};  // the last time-out
};

// Hidden state of the facility; mu guards every field.
struct Helpers {
  std::mutex mu;
  std::vector<spawn::Helper> idle;
  std::map<std::string, Stall> stalls;  // by mount point
  std::string program = "/proc/self/exe";
};

Helpers& helpers() {
  // Leaked on purpose: reaper threads may still use it while the process ends.
  static Helpers* h = new Helpers;
  return *h;
}

// The mount a network path is in (the share, for a share address): the unit that stalls as a whole.
std::string mount_key(const std::string& path) {
  if (auto address = paths::parse_share_address(path)) return paths::share_address(address->host, address->share);
  if (auto m = mounts::find_mount(mounts::read_mount_table(), path)) return m->mount_point;
  return path;
}

bool not_answering(Helpers& h, const std::string& mount) {
  std::lock_guard lock(h.mu);
  const auto it = h.stalls.find(mount);
  if (it == h.stalls.end()) return false;
  return it->second.stuck > 0 || Clock::now() - it->second.last < STALL_MEMORY;
}

// Only what a sanitizer build needs; nothing else of our environment goes to the helper.
std::vector<std::string> helper_environment() {
  std::vector<std::string> env;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env.push_back(fmt::format("{}={}", name, v));
  }
  return env;
}

std::optional<spawn::Helper> borrow(Helpers& h) {
  std::string program;
  {
    std::lock_guard lock(h.mu);
    if (!h.idle.empty()) {
      spawn::Helper w = h.idle.back();
      h.idle.pop_back();
      return w;
    }
    program = h.program;
  }
  auto started = spawn::start_helper(program, {std::string(HELPER_SWITCH)}, helper_environment());
  if (!started) return std::nullopt;
  return *started;
}

void give_back(Helpers& h, spawn::Helper w) {
  {
    std::lock_guard lock(h.mu);
    if (h.idle.size() < kMaxIdle) {
      h.idle.push_back(w);
      return;
    }
  }
  spawn::end_helper(w);  // it waits for its next request, so it ends at once
}

// Kills a helper that did not answer and leaves it behind: a thread reaps it whenever the
// mount lets it end, and only then is the mount no longer held as stuck.
void abandon(Helpers& h, spawn::Helper w, const std::string& mount) {
  {
    std::lock_guard lock(h.mu);
    Stall& s = h.stalls[mount];
    ++s.stuck;
    s.last = Clock::now();
  }
  auto unstuck = [&h, mount] {
    std::lock_guard lock(h.mu);
    --h.stalls[mount].stuck;
  };
  // Without a thread for the reaper the process stays a zombie, and the mount counts as stuck.
  if (spawn::let_go_helper(w, std::chrono::milliseconds(0), /*kill_now=*/true, unstuck)) unstuck();
}

Reply answer(int err) {
  Reply r;
  r.err = err;
  return r;
}

Reply through_helper(const Request& request, const std::string& network_path) {
  Helpers& h = helpers();
  const std::string mount = mount_key(network_path);
  if (not_answering(h, mount)) return answer(NO_ANSWER);
  const auto deadline = Clock::now() + CALL_BOUND;
  const std::string frame = encode_request(request);
  // An idle helper may have ended meanwhile (its socket closed): one fresh start is tried then.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto w = borrow(h);
    if (!w) return answer(EAGAIN);
    Reply reply;
    const ReadEnd end = send_all(w->fd, frame) ? read_reply(w->fd, deadline, reply) : ReadEnd::Closed;
    if (end == ReadEnd::Done) {
      give_back(h, *w);
      return reply;
    }
    if (end == ReadEnd::TimedOut) {
      abandon(h, *w, mount);
      return answer(NO_ANSWER);
    }
    spawn::reap_helper(*w, std::chrono::milliseconds(100));
  }
  return answer(EIO);
}

Request request_of(Op op, std::string_view path, std::string_view target = {}) {
  return Request{op, std::string(path), std::string(target)};
}

}  // namespace

std::optional<spawn::Helper> borrow_helper() { return borrow(helpers()); }

void give_back_helper(spawn::Helper helper) { give_back(helpers(), helper); }

void let_go_of_helper(spawn::Helper helper, std::string_view path, bool stalled) {
  if (stalled) {
    abandon(helpers(), helper, mount_key(std::string(path)));
    return;
  }
  (void)spawn::let_go_helper(helper, std::chrono::milliseconds(0), /*kill_now=*/true);
}

bool mount_not_answering(std::string_view path) { return not_answering(helpers(), mount_key(std::string(path))); }

bool goes_through_helper(std::string_view path) { return !path.empty() && is_network_path(std::string(path)); }

Reply call(const Request& request) {
  if (goes_through_helper(request.path)) return through_helper(request, request.path);
  if (!request.target.empty() && goes_through_helper(request.target)) return through_helper(request, request.target);
  return perform(request);
}

Reply stat_path(std::string_view path) { return call(request_of(Op::Stat, path)); }
Reply lstat_path(std::string_view path) { return call(request_of(Op::Lstat, path)); }
Reply real_path(std::string_view path) { return call(request_of(Op::RealPath, path)); }
int read_check(std::string_view path) { return call(request_of(Op::ReadCheck, path)).err; }
Reply list_check(std::string_view path) { return call(request_of(Op::ListCheck, path)); }

int rename_path(std::string_view from, std::string_view to, bool replace) {
  return call(request_of(replace ? Op::Rename : Op::RenameNoReplace, from, to)).err;
}

std::optional<int> run_helper_if_asked(int argc, char** argv) {
  if (argc < 2 || argv[1] == nullptr || HELPER_SWITCH != argv[1]) return std::nullopt;
  return run_helper();
}

int run_helper() {
  ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  while (auto request = read_request(STDIN_FILENO)) {
    if (request->op == Op::ListFolder) {
      if (!serve_listing(STDOUT_FILENO, *request)) return 1;
      continue;
    }
    if (!write_all(STDOUT_FILENO, encode_reply(perform(*request)))) return 1;
  }
  return 0;
}

void set_helper_program(std::string program) {
  std::vector<spawn::Helper> ended;
  {
    std::lock_guard lock(helpers().mu);
    helpers().program = std::move(program);
    ended.swap(helpers().idle);
  }
  for (auto& w : ended) spawn::end_helper(w);
}

void forget_stalls() {
  std::lock_guard lock(helpers().mu);
  for (auto it = helpers().stalls.begin(); it != helpers().stalls.end();) {
    if (it->second.stuck > 0) {
      it->second.last = {};  // a stuck helper still holds its mount
      ++it;
    } else {
      it = helpers().stalls.erase(it);
    }
  }
}

AppError no_answer_error(std::string_view path) {
  return AppError::msg(fmt::format(fmt::runtime(pick_text("네트워크 폴더가 응답하지 않습니다: {}",
                                                          "The network folder does not answer: {}",
                                                          "ネットワークフォルダーが応答しません: {}")),
                                   paths::display_form(path)))
      .with_code(kErrNoAnswer);
}

bool is_no_answer(const AppError& error) { return error.error_kind() == kErrNoAnswer; }

}  // namespace sorvik::bounded_io
