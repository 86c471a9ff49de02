// File calls that a reply, an event, the close or background work waits for, made where they can
// be abandoned when the mount they land on may stall.
//
// The one rule: a call whose path lands on a mount that may stall (mounts::mount_that_may_stall:
// links resolved one component at a time without touching such a mount; every network file
// system, every FUSE mount, autofs) runs in a helper process and is abandoned when it outlives
// its patience; every other call is made directly, at no added cost. A path call gets CALL_BOUND
// from the moment a ready helper has it (starting a helper on a busy machine does not count). A
// call that moves data (a read, a write, a close, a thumbnail) gets CALL_BOUND without a sign of
// life, and then as long as the mount itself still answers a statfs (asked in another helper):
// a slow share that moves is never cut off, a stalled one is.
//
// Why a process: a call inside a stalled network or FUSE mount can sleep in the kernel beyond
// the reach of any signal once the request reached the file system's daemon. A thread of ours
// stuck that way could never be cancelled and would keep the whole process (and its socket and
// locks) alive after it should have ended. A helper process stuck that way is killed and left
// behind (it ends by itself when the mount answers, and is reaped then); it holds nothing of
// ours, since it inherits no descriptor.
//
// A mount that did not answer is remembered: while a helper abandoned on it is still stuck, and
// for STALL_MEMORY after its last time-out, further calls on it answer NO_ANSWER at once rather
// than each waiting out the bound and leaving a process behind.
#pragma once

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "files/move_record.h"
#include "files/settle_move.h"
#include "platform/bounded_io/file_calls.h"
#include "platform/pictures/pixels.h"
#include "platform/spawn/spawn.h"

namespace sorvik::bounded_io {

inline constexpr std::chrono::milliseconds CALL_BOUND{3000};
inline constexpr std::chrono::milliseconds STALL_MEMORY{10000};
// A call that moves data gives up after this long without moving any, even while its mount
// still answers other calls.
inline constexpr std::chrono::milliseconds DATA_PATIENCE{30000};
// How long a new helper may take to start (a busy machine may be slow to load the program).
inline constexpr std::chrono::milliseconds HELPER_START_BOUND{30000};

// The errno of a call that was abandoned (or not tried) because its mount did not answer.
inline constexpr int NO_ANSWER = ETIMEDOUT;

// True when calls on `path` go through a helper (they land on a mount that may stall).
bool goes_through_helper(std::string_view path);

// True when a registered folder at `path` is kept current by the network-folder poller rather
// than by a watcher: a network folder, or one that lands on a mount that may stall (a link into
// a share, a FUSE share of a type no list names), where a watcher's own calls could wait.
bool polled_not_watched(std::string_view path);

// The calls. Each answers with the call's errno (0 on success), NO_ANSWER when its network
// mount did not answer within the bound, or EAGAIN when no helper could be started.
Reply stat_path(std::string_view path);
Reply lstat_path(std::string_view path);
Reply real_path(std::string_view path);
// 0 when the path can be opened: a folder for listing, anything else for reading.
int read_check(std::string_view path);
// A folder listed up to its first entry: `empty` tells whether it has none.
Reply list_check(std::string_view path);
// rename(2); with `replace` false, an existing target fails with EEXIST (files::move_without_replacing).
// A move without replacing on a mount that may stall is planned and recorded here, before the
// helper takes it: when the helper does not answer, the record stays to be settled later
// (settle_move).
int rename_path(std::string_view from, std::string_view to, bool replace);
// files::change_name_case, recorded the same way.
int change_name_case(std::string_view from, std::string_view to);
// files::settle_move of a recorded move where its paths lie: 0 with `settled` filled, NO_ANSWER
// (the record then stays), or another errno.
int settle_move(const files::MovePlan& plan, files::Settled& settled);
int make_folder(std::string_view path, mode_t mode);
int unlink_path(std::string_view path);

// The thumbnail of a file (pictures::file_thumbnail), made in a helper where the file may stall,
// so that a share that stops answering while it is read holds no thread of ours. A mount that
// did not answer gives no_answer_error(path); any other failure its cause's text.
Result<pictures::RgbaImage> thumbnail(std::string_view path, int size);

// "The network folder does not answer: {}" in the UI language, with the kind kErrNoAnswer: the
// refusal of a command whose file call was abandoned.
inline constexpr std::string_view kErrNoAnswer = "no_answer";
AppError no_answer_error(std::string_view path);
bool is_no_answer(const AppError& error);
// The cause of a failed call as the user reads it: no_answer_error(path)'s text for NO_ANSWER,
// cause_text(err) for any other error.
std::string failure_text(int err, std::string_view path);

// Any call, by the rule above.
Reply call(const Request& request);

// For calls that keep a helper over several requests (the bounded listing, listing.h): an idle
// helper or a new one (none when it cannot be started), its return after a complete answer, and
// letting go of one that did not answer (`stalled`: the mount of `path` is then held as not
// answering, as after any call's time-out) or whose work was stopped.
std::optional<spawn::Helper> borrow_helper();
void give_back_helper(spawn::Helper helper);
void let_go_of_helper(spawn::Helper helper, std::string_view path, bool stalled);
// True while the mount of `path` is held as not answering.
bool mount_not_answering(std::string_view path);

// The switch that makes the program the helper (the executable serves it when started so).
inline constexpr std::string_view HELPER_SWITCH = "--file-call-helper";

// The helper's loop when argv[1] is HELPER_SWITCH (for every executable that can host it):
// requests on standard input, replies on standard output, until the input ends.
std::optional<int> run_helper_if_asked(int argc, char** argv);
int run_helper();

// Tests: the executable started as the helper ("/proc/self/exe" by default). Idle helpers of
// the previous program are ended.
void set_helper_program(std::string program);
// Tests: forgets every remembered stall.
void forget_stalls();

}  // namespace sorvik::bounded_io
