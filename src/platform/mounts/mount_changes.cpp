// Mount identities and mount table changes.
#include "platform/mounts/mount_changes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/mounts/stall_rule.h"

namespace sorvik::mounts {
namespace {

// Newer kernels know a mount id that is never reused; older ones the reusable one.
constexpr unsigned STATX_MOUNT_ID_UNIQUE = 0x4000U;
// Where the kernel writes the mount id in its statx record (glibc's record keeps it as padding).
constexpr std::size_t MOUNT_ID_OFFSET = 0x90;
static_assert(sizeof(struct statx) >= MOUNT_ID_OFFSET + sizeof(std::uint64_t));

void drain(int fd) {
  char buf[4096];
  ::lseek(fd, 0, SEEK_SET);
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

std::optional<std::uint64_t> mount_root_id(const std::string& path) {
  if (mount_that_may_stall(path)) return std::nullopt;
  struct statx st {};
  // fs-gate: local mount_that_may_stall found no share on the way just above
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MOUNT_ID_UNIQUE | STATX_MNT_ID, &st) != 0) return std::nullopt;
  if (!(st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) || !(st.stx_attributes & STATX_ATTR_MOUNT_ROOT)) {
    return std::nullopt;
  }
  if (!(st.stx_mask & (STATX_MOUNT_ID_UNIQUE | STATX_MNT_ID))) return std::nullopt;
  std::uint64_t id = 0;
  std::memcpy(&id, reinterpret_cast<const char*>(&st) + MOUNT_ID_OFFSET, sizeof id);
  return id;
}

MountTableChanges::MountTableChanges() {
  table_fd_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);  // fs-gate: system /proc/self/mountinfo
  if (table_fd_ >= 0) drain(table_fd_);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

MountTableChanges::~MountTableChanges() {
  if (table_fd_ >= 0) ::close(table_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

bool MountTableChanges::wait(std::chrono::milliseconds limit) {
  pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {table_fd_, POLLPRI, 0}};
  // Without the table the wait is a plain sleep: the caller looks again after `limit`.
  const int n = ::poll(fds, table_fd_ >= 0 ? 2 : 1, static_cast<int>(limit.count()));
  if (n > 0 && (fds[0].revents & POLLIN)) return false;
  if (n > 0 && (fds[1].revents & (POLLPRI | POLLERR))) drain(table_fd_);
  return true;
}

bool MountTableChanges::changed() {
  if (table_fd_ < 0) return false;
  pollfd p{table_fd_, POLLPRI, 0};
  if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLPRI | POLLERR))) return false;
  drain(table_fd_);
  return true;
}

void MountTableChanges::stop() {
  if (stop_fd_ < 0) return;
  const std::uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
}

}  // namespace sorvik::mounts
