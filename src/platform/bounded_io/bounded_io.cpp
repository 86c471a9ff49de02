// The caller's side: the rule, the idle helpers, the lent and abandoned ones, the patience of a
// call and the remembered stalls.
#include "platform/bounded_io/bounded_io.h"
#include "platform/bounded_io/listing.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/cause_text.h"
#include "core/fd_io.h"
#include "core/language.h"
#include "files/move_file.h"
#include "paths/paths.h"
#include "platform/bounded_io/helpers.h"
#include "platform/mounts/network_path.h"
#include "platform/mounts/stall_rule.h"
#include "platform/pictures/thumbnails.h"

namespace sorvik::bounded_io {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Helpers kept started between calls; more are ended as they come back.
constexpr std::size_t kMaxIdle = 2;
// A wait that a cancel may end looks at it this often.
constexpr milliseconds kCancelLook{100};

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

bool not_answering(Helpers& h, const std::string& mount) {
  std::lock_guard lock(h.mu);
  const auto it = h.stalls.find(mount);
  if (it == h.stalls.end()) return false;
  return it->second.stuck > 0 || Clock::now() - it->second.last < STALL_MEMORY;
}

// Only what a sanitizer build needs and where a thumbnail is looked for and made (the thumbnail
// cache, the thumbnailer entries and programs, a scratch folder); nothing else of our
// environment goes to the helper.
std::vector<std::string> helper_environment() {
  std::vector<std::string> env;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "PATH", "HOME", "TMPDIR", "XDG_CACHE_HOME",
                           "XDG_DATA_HOME", "XDG_DATA_DIRS"}) {
    if (const char* v = std::getenv(name)) env.push_back(fmt::format("{}={}", name, v));
  }
  return env;
}

// Waits for a new helper's first frame, the sign that it runs and reads requests.
bool became_ready(const spawn::Helper& w) {
  const auto deadline = Clock::now() + HELPER_START_BOUND;
  char head[4];
  std::size_t got = 0;
  while (got < sizeof head) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{w.fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = ::recv(w.fd, head + got, sizeof head - got, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return get_u32_le(std::string_view(head, 4)) == 0;
}

std::optional<spawn::Helper> start_ready_helper(Helpers& h) {
  std::string program;
  {
    std::lock_guard lock(h.mu);
    program = h.program;
  }
  auto started = spawn::start_helper(program, {std::string(HELPER_SWITCH)}, helper_environment());
  if (!started) return std::nullopt;
  if (became_ready(*started)) return *started;
  // It never touched a mount of ours, but it may be slow to end: nobody waits for that.
  spawn::let_go_helper(*started, milliseconds(0), /*kill_now=*/true);
  return std::nullopt;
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
  if (spawn::let_go_helper(w, milliseconds(0), /*kill_now=*/true, unstuck)) unstuck();
}

Reply answer(int err) {
  Reply r;
  r.err = err;
  return r;
}

// Whether the mount answers a statfs now (the sign of life of a mount whose call is slow).
bool mount_answers(const std::string& mount) {
  int err = 0;
  auto lease = take_helper(mount, err);
  if (!lease) return false;
  Request probe;
  probe.op = Op::StatFs;
  probe.path = mount;
  const Reply r = ask(*lease, probe);
  give_back(*lease);
  return r.err != NO_ANSWER && r.err != EIO && r.err != EAGAIN;
}

enum class End { Done, Closed, Quiet, Cancelled };

// Frames read so far from a helper: the reply once whole.
class ReplyReader {
 public:
  // Takes received bytes; true when a sign of life was among them.
  void take(const char* data, std::size_t n) { in_.append(data, n); }
  // The reply when one is whole, `broken` for a frame that cannot be one.
  std::optional<Reply> next(bool& broken) {
    while (in_.size() >= 4) {
      const std::uint32_t size = get_u32_le(in_);
      if (size > MAX_REPLY + sizeof(struct stat) + 64) {
        broken = true;
        return std::nullopt;
      }
      if (in_.size() < 4 + size) return std::nullopt;
      if (size == 0) {  // still moving
        in_.erase(0, 4);
        continue;
      }
      Reply reply;
      broken = !decode_reply(std::string_view(in_).substr(4, size), reply);
      in_.erase(0, 4 + size);
      if (broken) return std::nullopt;
      return reply;
    }
    return std::nullopt;
  }

 private:
  std::string in_;
};

// Sends the request and reads its reply, keeping to the patience of its op.
End exchange(int fd, const std::string& frame, const Patience& patience, const std::string& mount,
             const std::function<bool()>& cancelled, Reply& reply) {
  std::size_t sent = 0;
  ReplyReader reader;
  auto last_sign = Clock::now();
  auto quiet_until = last_sign + patience.quiet;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    if (cancelled && cancelled()) return End::Cancelled;
    auto now = Clock::now();
    if (now >= quiet_until) {
      if (!patience.ask_mount || now - last_sign >= patience.most || !mount_answers(mount)) return End::Quiet;
      quiet_until = std::min(Clock::now() + patience.quiet, last_sign + patience.most);
      continue;
    }
    auto wait = std::chrono::duration_cast<milliseconds>(quiet_until - now) + milliseconds(1);
    if (cancelled) wait = std::min(wait, kCancelLook);
    pollfd p{fd, static_cast<short>(POLLIN | (sent < frame.size() ? POLLOUT : 0)), 0};
    const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) return End::Closed;
    if (ready <= 0) continue;
    bool sign = false;
    if ((p.revents & POLLOUT) && sent < frame.size()) {
      const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return End::Closed;
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        sign = true;
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return End::Closed;
      if (n > 0) {
        reader.take(buf.data(), static_cast<std::size_t>(n));
        sign = true;
        bool broken = false;
        if (auto r = reader.next(broken)) {
          reply = std::move(*r);
          return End::Done;
        }
        if (broken) return End::Closed;
      }
    }
    if (sign) {
      last_sign = Clock::now();
      quiet_until = last_sign + patience.quiet;
    }
  }
}

Reply through_helper(const Request& request, const std::string& mount) {
  // An idle helper may have ended meanwhile (its socket closed): one fresh start is tried then.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int err = 0;
    auto lease = take_helper(mount, err);
    if (!lease) return answer(err);
    Reply reply = ask(*lease, request);
    const bool went_away = reply.err == EIO && lease->helper.pid == 0;
    give_back(*lease);
    if (!went_away || lease->fresh) return reply;
  }
  return answer(EIO);
}

Request request_of(Op op, std::string_view path, std::string_view target = {}) {
  Request r;
  r.op = op;
  r.path = std::string(path);
  r.target = std::string(target);
  return r;
}

}  // namespace

Patience patience_of(Op op) {
  switch (op) {
    case Op::Read:
    case Op::Write:
    case Op::Truncate:
    case Op::Close: return Patience{CALL_BOUND, true, DATA_PATIENCE};
    // A thumbnailer may take its whole time limit on a share that answers.
    case Op::Thumbnail: return Patience{CALL_BOUND, true, pictures::kThumbnailerLimit + CALL_BOUND};
    default: return Patience{CALL_BOUND, false, CALL_BOUND};
  }
}

std::optional<std::string> landing(std::string_view path) {
  if (path.empty()) return std::nullopt;
  return mounts::mount_that_may_stall(path);
}

std::optional<Lease> take_helper(const std::string& mount, int& err) {
  Helpers& h = helpers();
  if (not_answering(h, mount)) {
    err = NO_ANSWER;
    return std::nullopt;
  }
  {
    std::lock_guard lock(h.mu);
    if (!h.idle.empty()) {
      Lease lease{h.idle.back(), mount, false};
      h.idle.pop_back();
      return lease;
    }
  }
  auto started = start_ready_helper(h);
  if (!started) {
    err = EAGAIN;
    return std::nullopt;
  }
  return Lease{*started, mount, true};
}

Reply ask(Lease& lease, const Request& request, const std::function<bool()>& cancelled) {
  if (lease.helper.pid == 0) return answer(EIO);
  Reply reply;
  switch (exchange(lease.helper.fd, encode_request(request), patience_of(request.op), lease.mount, cancelled, reply)) {
    case End::Done: return reply;
    case End::Quiet:
      abandon(helpers(), lease.helper, lease.mount);
      lease.helper = {};
      return answer(NO_ANSWER);
    case End::Cancelled:
      spawn::let_go_helper(lease.helper, milliseconds(0), /*kill_now=*/true);
      lease.helper = {};
      return answer(ECANCELED);
    case End::Closed:
      spawn::reap_helper(lease.helper, milliseconds(100));
      lease.helper = {};
      return answer(EIO);
  }
  return answer(EIO);
}

void give_back(Lease& lease) {
  if (lease.helper.pid == 0) return;
  Helpers& h = helpers();
  {
    std::lock_guard lock(h.mu);
    if (h.idle.size() < kMaxIdle) {
      h.idle.push_back(lease.helper);
      lease.helper = {};
      return;
    }
  }
  end(lease);
}

void end(Lease& lease) {
  if (lease.helper.pid == 0) return;
  // It waits for its next request, or is in a call on a mount that answers: it ends at once.
  spawn::let_go_helper(lease.helper, milliseconds(100), /*kill_now=*/true);
  lease.helper = {};
}


std::optional<spawn::Helper> borrow_helper() {
  Helpers& h = helpers();
  {
    std::lock_guard lock(h.mu);
    if (!h.idle.empty()) {
      const spawn::Helper helper = h.idle.back();
      h.idle.pop_back();
      return helper;
    }
  }
  return start_ready_helper(h);
}

void give_back_helper(spawn::Helper helper) {
  Lease lease{helper, std::string(), false};
  give_back(lease);
}

void let_go_of_helper(spawn::Helper helper, std::string_view path, bool stalled) {
  if (stalled) {
    abandon(helpers(), helper, landing(path).value_or(std::string(path)));
    return;
  }
  (void)spawn::let_go_helper(helper, milliseconds(0), /*kill_now=*/true);
}

bool mount_not_answering(std::string_view path) {
  return not_answering(helpers(), landing(path).value_or(std::string(path)));
}

bool goes_through_helper(std::string_view path) { return landing(path).has_value(); }

bool polled_not_watched(std::string_view path) {
  return is_network_path(std::string(path)) || goes_through_helper(path);
}

Reply call(const Request& request) {
  if (auto mount = landing(request.path)) return through_helper(request, *mount);
  if (auto mount = landing(request.target)) return through_helper(request, *mount);
  return perform(request);
}

Reply stat_path(std::string_view path) { return call(request_of(Op::Stat, path)); }
Reply lstat_path(std::string_view path) { return call(request_of(Op::Lstat, path)); }
Reply real_path(std::string_view path) { return call(request_of(Op::RealPath, path)); }
int read_check(std::string_view path) { return call(request_of(Op::ReadCheck, path)).err; }
Reply list_check(std::string_view path) { return call(request_of(Op::ListCheck, path)); }

namespace {

// A move in a helper: planned and recorded first, with what is at `from`; the record goes once
// the helper has answered for every step.
int planned_move(std::string_view from, std::string_view to, files::MovePlan::Kind kind) {
  const Reply item = lstat_path(from);
  if (item.err != 0) return item.err;
  if (kind == files::MovePlan::Kind::Move) {
    // A name already taken is refused before anything is recorded: what the record later finds
    // at `to` was put there after the move began.
    const Reply taken = lstat_path(to);
    if (taken.err == 0) return EEXIST;
    if (taken.err == NO_ANSWER) return NO_ANSWER;
  }
  const files::MovePlan plan = files::plan_move(std::string(from), std::string(to), item.st, kind);
  files::RecordedMove record(plan);
  Request request = request_of(Op::RenameNoReplace, from, to);
  request.data = files::encode_plan(plan);
  const Reply moved = call(request);
  // Without an answer the steps may have stopped anywhere (and the one under way may still end
  // once the mount answers again).
  if (moved.err == NO_ANSWER || moved.err == EIO || moved.number != 0) record.keep();
  return moved.err;
}

bool in_helper(std::string_view from, std::string_view to) {
  return goes_through_helper(from) || goes_through_helper(to);
}

}  // namespace

int rename_path(std::string_view from, std::string_view to, bool replace) {
  if (replace) return call(request_of(Op::Rename, from, to)).err;
  if (in_helper(from, to)) return planned_move(from, to, files::MovePlan::Kind::Move);
  return files::move_without_replacing(std::string(from), std::string(to));
}

int change_name_case(std::string_view from, std::string_view to) {
  if (in_helper(from, to)) return planned_move(from, to, files::MovePlan::Kind::CaseChange);
  return files::change_name_case(std::string(from), std::string(to));
}

int settle_move(const files::MovePlan& plan, files::Settled& settled) {
  if (!in_helper(plan.from, plan.to)) {
    settled = files::settle_move(plan);
    return 0;
  }
  Request request = request_of(Op::SettleMove, plan.from, plan.to);
  request.data = files::encode_plan(plan);
  const Reply reply = call(request);
  if (reply.err != 0) return reply.err;
  if (reply.number < 0 || reply.number > static_cast<std::int64_t>(files::Settled::Kept)) return EINVAL;
  settled = static_cast<files::Settled>(reply.number);
  return 0;
}

int make_folder(std::string_view path, mode_t mode) {
  Request r = request_of(Op::MakeFolder, path);
  r.number = mode;
  return call(r).err;
}

int unlink_path(std::string_view path) { return call(request_of(Op::Unlink, path)).err; }

Result<pictures::RgbaImage> thumbnail(std::string_view path, int size) {
  Request request = request_of(Op::Thumbnail, path);
  request.number = size;
  Reply reply = call(request);
  if (reply.err == NO_ANSWER) return fail(no_answer_error(path));
  if (reply.err != 0) return fail(AppError::msg(reply.text.empty() ? os_error_text(reply.err) : reply.text));
  pictures::RgbaImage image;
  image.width = static_cast<std::uint32_t>(static_cast<std::uint64_t>(reply.number) >> 32);
  image.height = static_cast<std::uint32_t>(reply.number & 0xffffffff);
  if (static_cast<std::uint64_t>(image.width) * image.height * 4 != reply.data.size()) {
    return fail(AppError::msg("the thumbnail came back damaged"));
  }
  image.pixels.assign(reply.data.begin(), reply.data.end());
  return image;
}

std::optional<int> run_helper_if_asked(int argc, char** argv) {
  if (argc < 2 || argv[1] == nullptr || HELPER_SWITCH != argv[1]) return std::nullopt;
  return run_helper();
}

int run_helper() {
  ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  // The first frame says the helper runs; a long call says so again after each piece it moved.
  const auto still_moving = [] { (void)write_all(STDOUT_FILENO, progress_frame()); };
  if (!write_all(STDOUT_FILENO, progress_frame())) return 1;
  while (auto request = read_request(STDIN_FILENO)) {
    // Its own standard descriptors are never a caller's file.
    if (request->handle >= 0 && request->handle <= STDERR_FILENO) {
      if (!write_all(STDOUT_FILENO, encode_reply(answer(EBADF)))) return 1;
      continue;
    }
    if (request->op == Op::ListFolder) {
      if (!serve_listing(STDOUT_FILENO, *request)) return 1;
      continue;
    }
    if (!write_all(STDOUT_FILENO, encode_reply(perform(*request, still_moving)))) return 1;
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

std::string failure_text(int err, std::string_view path) {
  return err == NO_ANSWER ? no_answer_error(path).text() : cause_text(err);
}

}  // namespace sorvik::bounded_io
