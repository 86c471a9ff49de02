// The folders of a set of file events, opened by their handles, and the user's verdict on each.
#include "service/event_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace sorvik::service {
namespace {

// Deeper than any real tree; a chain that long is not followed (and shows nothing).
constexpr int kMaxDepth = 4096;

bool same_folder(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

EventFolders::EventFolders(const std::string& root) {
  mount_fd_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (mount_fd_ < 0) return;
  root_ = adopt(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root_ < 0) return;
  folders_[root_].volume_root = true;
  for (int up = folders_[root_].parent; up >= 0; up = folders_[up].parent) folders_[up].above_root = true;
}

EventFolders::~EventFolders() {
  for (const auto& f : folders_) ::close(f.fd);
  if (mount_fd_ >= 0) ::close(mount_fd_);
}

int EventFolders::adopt(int fd) {
  int first = -1, last_new = -1;
  const auto link = [&](int index) {
    if (last_new >= 0) folders_[last_new].parent = index;
    else first = index;
  };
  for (int depth = 0; fd >= 0; ++depth) {
    struct stat st {};
    if (depth > kMaxDepth || ::fstat(fd, &st) != 0) {
      ::close(fd);
      break;
    }
    if (auto it = by_identity_.find({st.st_dev, st.st_ino}); it != by_identity_.end()) {
      ::close(fd);
      link(it->second);
      break;
    }
    Folder folder;
    folder.fd = fd;
    folders_.push_back(folder);
    const int index = static_cast<int>(folders_.size()) - 1;
    by_identity_.emplace(std::pair{st.st_dev, st.st_ino}, index);
    link(index);
    last_new = index;
    // The folder above this very folder, whatever its name is now.
    const int up = ::openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat up_st {};
    if (up >= 0 && ::fstat(up, &up_st) == 0 && same_folder(st, up_st)) {
      ::close(up);
      folders_[index].top = true;
      break;
    }
    fd = up;
  }
  return first;
}

void EventFolders::open(std::string_view handle) {
  if (by_handle_.contains(handle)) return;
  int index = -1;
  // A handle is a struct file_handle with its bytes; copied to memory aligned for it.
  std::vector<std::uint64_t> buf(handle.size() / sizeof(std::uint64_t) + 1);
  std::memcpy(buf.data(), handle.data(), handle.size());
  const auto* fh = reinterpret_cast<file_handle*>(buf.data());
  if (mount_fd_ >= 0 && root_ >= 0 && handle.size() >= sizeof(file_handle) && fh->handle_bytes <= MAX_HANDLE_SZ &&
      sizeof(file_handle) + fh->handle_bytes == handle.size()) {
    index = adopt(::open_by_handle_at(mount_fd_, const_cast<file_handle*>(fh), O_PATH | O_CLOEXEC));
  }
  by_handle_.emplace(std::string(handle), index);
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
