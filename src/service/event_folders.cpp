// The folders of a set of file events, opened by their handles, and the user's verdict on each.
#include "service/event_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace sorvik::service {
namespace {

// Deeper than any real tree; a chain that long is not followed (and shows nothing).
constexpr int kMaxDepth = 4096;

bool same_folder(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The folder is gone (or its handle names nothing): its events are hidden. Any other failure
// (no descriptor left, no memory) says nothing about the folder.
bool folder_gone(int err) { return err == ESTALE || err == ENOENT || err == ENOTDIR; }

}  // namespace

EventFolders::EventFolders(const std::string& root, std::size_t max_open) : max_open_(max_open) {
  // fs-gate: child the privileged service, on a drive root it serves
  mount_fd_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (mount_fd_ < 0) return;
  // fs-gate: child the privileged service, on a drive root it serves
  const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  const Adopted adopted = adopt(fd);
  if (adopted.opened != Opened::Ready || adopted.index < 0) return;
  root_ = adopted.index;
  root_folders_ = folders_.size();
  folders_[root_].volume_root = true;
  for (int up = folders_[root_].parent; up >= 0; up = folders_[up].parent) folders_[up].above_root = true;
}

EventFolders::~EventFolders() {
  for (const auto& f : folders_) ::close(f.fd);
  if (mount_fd_ >= 0) ::close(mount_fd_);
}

EventFolders::Opened EventFolders::out_of_room() const {
  return folders_.size() > root_folders_ ? Opened::NoRoom : Opened::Unjudged;
}

void EventFolders::forget_from(std::size_t first) {
  while (folders_.size() > first) {
    by_identity_.erase(folders_.back().identity);
    ::close(folders_.back().fd);
    folders_.pop_back();
  }
}

EventFolders::Adopted EventFolders::adopt(int fd) {
  const std::size_t first_new = folders_.size();
  int first = -1, last_new = -1;
  const auto link = [&](int index) {
    if (last_new >= 0) folders_[last_new].parent = index;
    else first = index;
  };
  const auto give_up = [&](Opened why) {
    if (fd >= 0) ::close(fd);
    forget_from(first_new);
    return Adopted{why, -1};
  };
  const auto done = [&] { return Adopted{Opened::Ready, first}; };
  for (int depth = 0;; ++depth) {
    struct stat st {};
    if (depth > kMaxDepth || ::fstat(fd, &st) != 0) return give_up(Opened::Unjudged);
    if (auto it = by_identity_.find({st.st_dev, st.st_ino}); it != by_identity_.end()) {
      ::close(fd);
      link(it->second);
      return done();
    }
    Folder folder;
    folder.fd = std::exchange(fd, -1);
    folder.identity = {st.st_dev, st.st_ino};
    folders_.push_back(folder);
    const int index = static_cast<int>(folders_.size()) - 1;
    by_identity_.emplace(folders_[index].identity, index);
    link(index);
    last_new = index;
    // The folder above this very folder, whatever its name is now: looked at first, opened
    // only when it is not held yet and the set has room for it.
    struct stat up_st {};
    // fs-gate: child the privileged service, on a drive it serves
    if (::fstatat(folders_[index].fd, "..", &up_st, 0) != 0) {
      if (folder_gone(errno)) return done();  // the way up ends here: hidden
      return give_up(Opened::Unjudged);
    }
    if (same_folder(st, up_st)) {
      folders_[index].top = true;
      return done();
    }
    if (auto it = by_identity_.find({up_st.st_dev, up_st.st_ino}); it != by_identity_.end()) {
      folders_[index].parent = it->second;
      return done();
    }
    if (open_descriptors() >= max_open_) {
      // Room may come in a set of its own, unless this set held nothing else either.
      return give_up(root_ >= 0 && first_new > root_folders_ ? Opened::NoRoom : Opened::Unjudged);
    }
    // fs-gate: child the privileged service, on a drive it serves
    fd = ::openat(folders_[index].fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      if (folder_gone(errno)) return done();
      return give_up(Opened::Unjudged);
    }
  }
}

EventFolders::Opened EventFolders::open(std::string_view handle) {
  if (by_handle_.contains(handle)) return Opened::Ready;
  if (root_ < 0) return Opened::Unjudged;
  // A handle is a struct file_handle with its bytes; copied to memory aligned for it.
  std::vector<std::uint64_t> buf(handle.size() / sizeof(std::uint64_t) + 1);
  std::memcpy(buf.data(), handle.data(), handle.size());
  const auto* fh = reinterpret_cast<file_handle*>(buf.data());
  if (handle.size() < sizeof(file_handle) || fh->handle_bytes > MAX_HANDLE_SZ ||
      sizeof(file_handle) + fh->handle_bytes != handle.size()) {
    by_handle_.emplace(std::string(handle), -1);  // names nothing: hidden
    return Opened::Ready;
  }
  if (open_descriptors() >= max_open_) return out_of_room();
  // fs-gate: child the privileged service, on a drive it serves
  const int fd = ::open_by_handle_at(mount_fd_, const_cast<file_handle*>(fh), O_PATH | O_CLOEXEC);
  if (fd < 0) {
    if (!folder_gone(errno)) return Opened::Unjudged;
    by_handle_.emplace(std::string(handle), -1);
    return Opened::Ready;
  }
  const Adopted adopted = adopt(fd);
  if (adopted.opened != Opened::Ready) return adopted.opened;
  by_handle_.emplace(std::string(handle), adopted.index);
  return Opened::Ready;
}

bool EventFolders::visible(std::string_view handle, const FolderRights& rights) {
  const auto it = by_handle_.find(handle);
  return it != by_handle_.end() && it->second >= 0 && judge(it->second, rights, 0);
}

bool EventFolders::judge(int index, const FolderRights& rights, int depth) {
  Folder& f = folders_[index];
  if (f.shown) return *f.shown;
  bool ok = false;
  if (depth <= kMaxDepth) {
    const int up = f.parent;
    if (f.above_root) {
      // Above the volume: passing through is enough, up to the system's root.
      ok = rights.may_pass(f.fd) && (f.top || (up >= 0 && judge(up, rights, depth + 1)));
    } else if (f.volume_root) {
      ok = rights.may_list(f.fd) && (f.top || (up >= 0 && judge(up, rights, depth + 1)));
    } else {
      // Below the volume's root the way up must reach it, every folder listable.
      ok = up >= 0 && !folders_[up].above_root && rights.may_list(f.fd) && judge(up, rights, depth + 1);
    }
  }
  f.shown = ok;
  return ok;
}

}  // namespace sorvik::service
