// Acting as another local user in the service tests: a child process that takes the user's
// ids and groups, connects to the test's server as that user and hands a text back; a user
// (with a group of its own) made for a test with useradd and removed after it; and a child with
// a mount namespace of its own, where a test mounts its volumes and serves them.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "service/client.h"

namespace sorvik::service::test {

struct TestUser {
  std::string name;
  std::string group;
  uid_t uid = 0;
  gid_t gid = 0;
  gid_t extra_gid = 0;  // the user's own supplementary group
  bool made = false;

  // Makes the user and its group (names unique to this process); false when that fails.
  bool make();
  ~TestUser();
};

struct Identity {
  uid_t uid = 65534;
  gid_t gid = 65534;
  std::vector<gid_t> groups;
};

// Runs `ask` in a child process with the identity and the client options, and returns the text
// it gives. The child may call `ready` once: the test then runs `on_ready` while the child waits
// for it to finish before going on.
std::string as_user(const Identity& who, const ClientOptions& client,
                    const std::function<std::string(const std::function<void()>& ready)>& ask,
                    const std::function<void()>& on_ready = {});

// Runs `work` in a child process with a mount namespace of its own (every mount private to it):
// what it mounts (loop volumes) no other process on the machine sees, and it all goes when the
// child ends, however it ends. Returns the text `work` gives ("(namespace failed)" when the
// namespace could not be made).
std::string in_private_mount_namespace(const std::function<std::string()>& work);

}  // namespace sorvik::service::test
