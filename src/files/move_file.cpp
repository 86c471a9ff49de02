// Moving without replacing: renameat2's flag where the file system has it, otherwise the steps
// move_file.h describes.
#include "files/move_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/cause_text.h"
#include "files/place_file.h"

namespace sorvik::files {

namespace {

// A file system without RENAME_NOREPLACE answers one of these.
bool flag_refused(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// A file system (or the kernel's link rules) that does not link this item answers one of these.
bool link_refused(int err) {
  return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK || err == EXDEV;
}

// An item as the file system numbers it.
struct Item {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t type = 0;
  bool operator==(const Item&) const = default;
};

Item item_of(const struct stat& st) { return {st.st_dev, st.st_ino, static_cast<mode_t>(st.st_mode & S_IFMT)}; }

bool names_item(const std::string& path, const Item& item) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && item_of(st) == item;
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

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Whose the source name is: the caller's (another program may act on it), or a hidden name of
// ours that nobody else knows (it may simply be removed).
enum class Source { Shared, Ours };

int steps(const std::string& from, const std::string& to, Source source, bool may_put_back,
          const MoveStepHook& between);

void tell(const MoveStepHook& between, std::string_view step) {
  if (between) between(step);
}

// Takes the name `path` away from `item` and touches nothing else: the name is moved to a fresh
// hidden name of ours and removed there only when it holds the item. Anything else found there
// was put at `path` by another program meanwhile: it goes back (once; should that fail, it stays
// under the hidden name, which a line on standard error gives). Returns 0 once `path` no longer
// names the item, or the errno of the rename.
int take_name_away(const std::string& path, const Item& item, bool may_put_back) {
  const std::string stash = part_path_in(folder_of(path));
  if (::rename(path.c_str(), stash.c_str()) != 0) return errno == ENOENT ? 0 : errno;
  if (names_item(stash, item)) {
    if (::unlink(stash.c_str()) != 0) {
      fmt::print(stderr, "[move] {} also remains as {}: {}\n", path, stash, cause_text(errno));
    }
    return 0;
  }
  if (may_put_back && steps(stash, path, Source::Ours, false, {}) == 0) return 0;
  fmt::print(stderr, "[move] what another program put at {} meanwhile is kept as {}\n", path, stash);
  return 0;
}

// A folder: the new name claimed with mkdir, then the folder renamed over that empty claim.
int folder_steps(const std::string& from, const std::string& to, const MoveStepHook& between) {
  if (::mkdir(to.c_str(), 0700) != 0) return errno;
  tell(between, "claimed");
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
int claim_steps(const std::string& from, const std::string& to, bool may_put_back, const MoveStepHook& between) {
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  tell(between, "claimed");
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
int link_steps(const std::string& from, const std::string& to, const Item& item, Source source, bool may_put_back,
               const MoveStepHook& between) {
  tell(between, "linked");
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

int steps(const std::string& from, const std::string& to, Source source, bool may_put_back,
          const MoveStepHook& between) {
  const Held held(from);
  if (held.err() != 0) return held.err();
  if (S_ISDIR(held.item().type)) return folder_steps(from, to, between);
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0)
    return link_steps(from, to, held.item(), source, may_put_back, between);
  if (!link_refused(errno)) return errno;
  return claim_steps(from, to, may_put_back, between);
}

}  // namespace

int move_without_replacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (!flag_refused(errno)) return errno;
  return move_in_steps(from, to);
}

int move_in_steps(const std::string& from, const std::string& to, const MoveStepHook& between) {
  return steps(from, to, Source::Shared, true, between);
}

}  // namespace sorvik::files
