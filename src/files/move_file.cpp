// Moving without replacing: renameat2's flag where the file system has it, otherwise the steps
// move_file.h describes, recorded while they run.
#include "files/move_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/cause_text.h"
#include "files/move_steps.h"
#include "files/place_file.h"

namespace sorvik::files {

namespace steps {

namespace {

// A file system without RENAME_NOREPLACE answers one of these.
bool flag_refused(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// A file system (or the kernel's link rules) that does not link this item answers one of these.
bool link_refused(int err) {
  return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK || err == EXDEV;
}

// A descriptor held on an item (a link itself, never followed) for as long as its steps run.
class Held {
 public:
  explicit Held(const std::string& path) : fd_(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)) {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
      err_ = errno;
      return;
    }
    item_ = item_of(st);
  }
  ~Held() {
    if (fd_ >= 0) ::close(fd_);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  int err() const { return err_; }
  const Item& item() const { return item_; }

 private:
  int fd_ = -1;
  int err_ = 0;
  Item item_;
};

// Hidden state: the tests' observer of step points; mu guards it.
struct Observer {
  std::mutex mu;
  MoveStepHook hook;
};

Observer& observer() {
  static Observer o;
  return o;
}

}  // namespace

Item item_of(const struct stat& st) { return {st.st_dev, st.st_ino, static_cast<mode_t>(st.st_mode & S_IFMT)}; }

bool names_item(const std::string& path, const Item& item) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && item_of(st) == item;
}

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string HiddenNames::in(const std::string& dir) {
  if (plan_ != nullptr && next_ < end_) return hidden_name(*plan_, dir, next_++);
  return part_path_in(dir);
}

void Mover::tell(std::string_view step) const {
  if (between_) between_(step);
  MoveStepHook hook;
  {
    std::lock_guard lock(observer().mu);
    hook = observer().hook;
  }
  if (hook) hook(step);
}

// Anything else found under the hidden name was put at `path` by another program meanwhile: it
// goes back (once; should that fail, it stays under the hidden name, which a line on standard
// error gives, and which the record of the move names).
int Mover::take_name_away(const std::string& path, const Item& item, bool may_put_back) {
  const std::string stash = names_.in(folder_of(path));
  if (::rename(path.c_str(), stash.c_str()) != 0) return errno == ENOENT ? 0 : errno;
  tell("stashed");
  if (names_item(stash, item)) {
    if (::unlink(stash.c_str()) != 0) {
      fmt::print(stderr, "[move] {} also remains as {}: {}\n", path, stash, cause_text(errno));
      left_hidden_ = true;
    }
    return 0;
  }
  if (may_put_back && put_back(stash, path) == 0) return 0;
  fmt::print(stderr, "[move] what another program put at {} meanwhile is kept as {}\n", path, stash);
  left_hidden_ = true;
  return 0;
}

// The steps of putting another program's item back where it was: the caller's hook is told of
// its own move's steps only.
int Mover::put_back(const std::string& stash, const std::string& path) {
  MoveStepHook hook = std::exchange(between_, {});
  const int err = steps(stash, path, Source::Ours, false);
  between_ = std::move(hook);
  return err;
}

// A folder: the new name claimed with mkdir, then the folder renamed over that empty claim.
int Mover::folder_steps(const std::string& from, const std::string& to) {
  if (::mkdir(to.c_str(), 0700) != 0) return errno;
  tell("claimed");
  if (::rename(from.c_str(), to.c_str()) == 0) return 0;
  const int err = errno;
  // Removes only an empty folder: the claim, or an empty one put in its place, holding no file.
  // A claim that was filled or replaced meanwhile stays, and the name counts as taken (a share
  // may have refused the rename with a plain EPERM).
  if (::rmdir(to.c_str()) != 0 && (errno == ENOTEMPTY || errno == EEXIST || errno == ENOTDIR)) return EEXIST;
  return err == ENOTEMPTY || err == EEXIST || err == ENOTDIR ? EEXIST : err;
}

// A file where links are refused: the new name claimed with an empty file of ours, then the
// file renamed over the claim while it is still that empty file.
int Mover::claim_steps(const std::string& from, const std::string& to, bool may_put_back) {
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  tell("claimed");
  int err = 0;
  struct stat claim {};
  if (::fstat(fd, &claim) != 0) {
    err = errno;
  } else if (claim.st_size != 0 || !names_item(to, item_of(claim))) {
    err = EEXIST;  // another program wrote to it or put something in its place: theirs now
  } else if (::rename(from.c_str(), to.c_str()) != 0) {
    err = errno;
    take_name_away(to, item_of(claim), may_put_back);
  }
  ::close(fd);
  return err == EISDIR || err == ENOTEMPTY ? EEXIST : err;
}

// A file where links are allowed: linked to the new name, then the old name taken away.
int Mover::link_steps(const std::string& from, const std::string& to, const Item& item, Source source,
                      bool may_put_back) {
  tell("linked");
  int err = 0;
  if (source == Source::Ours) {
    err = ::unlink(from.c_str()) == 0 || errno == ENOENT ? 0 : errno;
  } else {
    err = take_name_away(from, item, may_put_back);
  }
  if (err == 0) return 0;
  // The old name stays (no right to remove it): the item keeps that one name only.
  if (take_name_away(to, item, may_put_back) != 0) {
    fmt::print(stderr, "[move] {} could not be moved to {} and is now under both names: {}\n", from, to,
               cause_text(err));
  }
  return err;
}

int Mover::steps(const std::string& from, const std::string& to, Source source, bool may_put_back) {
  const Held held(from);
  if (held.err() != 0) return held.err();
  if (S_ISDIR(held.item().type)) return folder_steps(from, to);
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0)
    return link_steps(from, to, held.item(), source, may_put_back);
  if (!link_refused(errno)) return errno;
  return claim_steps(from, to, may_put_back);
}

int Mover::move(const std::string& from, const std::string& to, Source source) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (!flag_refused(errno)) return errno;
  return steps(from, to, source, source == Source::Shared);
}

}  // namespace steps

namespace {

using steps::HiddenNames;
using steps::Mover;
using steps::Source;

// A change of case: the item under the plan's first hidden name alone, then under the new name.
int case_steps(const MovePlan& plan, Mover& mover) {
  const std::string middle = hidden_name(plan, steps::folder_of(plan.from), 0);
  if (const int err = mover.move(plan.from, middle, Source::Shared); err != 0) return err;
  mover.tell("hidden");
  const int err = mover.move(middle, plan.to, Source::Ours);
  if (err == 0) {
    // Where the item now is: under the new name (the old one is the same name to this file
    // system), never nowhere.
    struct stat st {};
    return ::lstat(plan.to.c_str(), &st) == 0 ? 0 : errno;
  }
  if (mover.move(middle, plan.from, Source::Ours) != 0) {
    fmt::print(stderr, "[move] {} could not be renamed and is kept as {}\n", plan.from, middle);
    mover.left_hidden();
  }
  return err;
}

}  // namespace

PlannedMove move_as_planned(const MovePlan& plan) {
  HiddenNames names(&plan, plan.kind == MovePlan::Kind::CaseChange ? 1 : 0, kStepNames);
  Mover mover(names, {});
  PlannedMove out;
  out.err = plan.kind == MovePlan::Kind::CaseChange ? case_steps(plan, mover)
                                                    : mover.move(plan.from, plan.to, Source::Shared);
  out.left_hidden = mover.has_left_hidden();
  return out;
}

namespace {

// In this process: the plan recorded while its steps run, and kept where they left a hidden name.
int run_recorded(const MovePlan& plan) {
  RecordedMove record(plan);
  const PlannedMove moved = move_as_planned(plan);
  if (moved.left_hidden) record.keep();
  return moved.err;
}

}  // namespace

int move_without_replacing(const std::string& from, const std::string& to, const Companion& companion) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (!steps::flag_refused(errno)) return errno;
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return errno;
  // A name already taken is refused before anything is recorded: what the record later finds at
  // `to` was put there after the move began.
  struct stat taken {};
  if (::lstat(to.c_str(), &taken) == 0) return EEXIST;
  return run_recorded(plan_move(from, to, st, MovePlan::Kind::Move, companion));
}

int change_name_case(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return errno;
  return run_recorded(plan_move(from, to, st, MovePlan::Kind::CaseChange));
}

int move_in_steps(const std::string& from, const std::string& to, const MoveStepHook& between) {
  HiddenNames names(nullptr, 0, 0);
  Mover mover(names, between);
  return mover.steps(from, to, Source::Shared, true);
}

void observe_move_steps(MoveStepHook hook) {
  std::lock_guard lock(steps::observer().mu);
  steps::observer().hook = std::move(hook);
}

}  // namespace sorvik::files
