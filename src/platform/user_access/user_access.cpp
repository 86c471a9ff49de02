// Per-thread credentials for file-system checks made on another user's behalf.
#include "platform/user_access/user_access.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

namespace sorvik::user_access {
namespace {

// setfsuid and setfsgid report no error; asking again with an invalid id (-1) returns the
// current value, which tells whether the change was made.
bool set_fs_ids(uid_t uid, gid_t gid) {
  (void)::syscall(SYS_setfsgid, gid);
  if (static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1))) != gid) return false;
  (void)::syscall(SYS_setfsuid, uid);
  return static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1))) == uid;
}

}  // namespace

std::optional<Credentials> peer_credentials(int socket_fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  Credentials out{cred.uid, cred.gid, {}};
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 2; ++attempt) {
    socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
      groups.resize(bytes / sizeof(gid_t));
      out.groups = std::move(groups);
      return out;
    }
    if (errno != ERANGE) return std::nullopt;
    groups.resize(bytes / sizeof(gid_t) + 1);
  }
  return std::nullopt;
}

Status run_as(const Credentials& who, const std::function<void()>& work) {
  bool taken = false;
  std::exception_ptr failure;
  try {
    std::thread([&] {
      // Raw system calls: each changes this thread only.
      if (::syscall(SYS_setgroups, who.groups.size(), who.groups.data()) != 0) return;
      if (!set_fs_ids(who.uid, who.gid)) return;
      taken = true;
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
    }).join();
  } catch (const std::exception& e) {
    return fail(AppError::msg(e.what()));
  }
  if (failure) std::rethrow_exception(failure);
  if (!taken) return fail(AppError::msg("cannot take the user's credentials"));
  return {};
}

bool may_list_folder(const std::string& folder) {
  // faccessat2 with AT_EACCESS judges with the file-system ids and groups of this thread; the
  // library's fallback for old kernels would read mode bits only, so it is called directly.
  // fs-gate: child the privileged service, judging a peer's rights on a drive it serves
  return ::syscall(SYS_faccessat2, AT_FDCWD, folder.c_str(), R_OK | X_OK, AT_EACCESS) == 0;
}

bool may_list_folder_at(int folder_fd) {
  // fs-gate: child the privileged service, on a folder it holds open
  return ::syscall(SYS_faccessat2, folder_fd, "", R_OK | X_OK, AT_EACCESS | AT_EMPTY_PATH) == 0;
}

bool may_search_folder_at(int folder_fd) {
  // fs-gate: child the privileged service, on a folder it holds open
  return ::syscall(SYS_faccessat2, folder_fd, "", X_OK, AT_EACCESS | AT_EMPTY_PATH) == 0;
}

}  // namespace sorvik::user_access
