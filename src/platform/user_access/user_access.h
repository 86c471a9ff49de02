// What another user may see, decided by the kernel itself: a thread of its own takes the user's
// file-system credentials (fsuid, fsgid and supplementary groups, through the raw system calls,
// which change only the calling thread; glibc's wrappers would change every thread of the
// process) and makes its checks there, so mode bits, ACLs, group membership and every folder on
// the way down from "/" count exactly as they would for that user. The thread ends with its
// credentials: no other work of the process ever runs with them.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"

namespace sorvik::user_access {

struct Credentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};

// The credentials of the process at the other end of a connected Unix socket (SO_PEERCRED and
// SO_PEERGROUPS, as they were when it connected); none when the system does not tell.
std::optional<Credentials> peer_credentials(int socket_fd);

// Runs `work` on a thread that carries `who`'s file-system credentials, and waits for it. Fails,
// without running the work, when the credentials cannot be taken (the process lacks the right).
Status run_as(const Credentials& who, const std::function<void()>& work);

// Whether the calling thread may list the folder: read and search rights on it and search on
// every folder from "/" down to it, judged with the thread's own credentials (inside `run_as`,
// the user's).
bool may_list_folder(const std::string& folder);

// The same rights on an opened folder itself (any descriptor, O_PATH included), nothing above
// it: read and search (list), or search alone (pass through). The descriptor is the authority,
// so a folder renamed or replaced under its old name meanwhile changes nothing.
bool may_list_folder_at(int folder_fd);
bool may_search_folder_at(int folder_fd);

}  // namespace sorvik::user_access
