// reset_all_connections.
#include "smb/reset.h"

#include <algorithm>
#include <mutex>

#include "platform/secrets/secrets.h"
#include "platform/spawn/spawn.h"
#include "remote/session.h"
#include "smb/connections.h"
#include "smb/shares.h"
#include "smb/sign_in.h"

namespace sorvik::smb {
namespace {

// Unmounts one share mount: the desktop's mounts through gio, kernel mounts through umount.
void unmount(const NetConnection& c, const std::vector<mounts::MountEntry>& table) {
  const auto mount = mounts::find_mount(table, c.path);
  const bool kernel = mount && (mount->fs_type == "cifs" || mount->fs_type == "smb3");
  if (kernel) {
    (void)spawn::run_tool("umount", {"--", c.path}, kUnmountLimit);
  } else {
    (void)spawn::run_tool("gio", {"mount", "-u", "--", c.path}, kUnmountLimit);
  }
}

}  // namespace

void reset_connections(const std::optional<remote::RemoteClient>& client) {
  if (client) remote::remote_logout(*client);
  const auto list = list_net_connections();
  const auto ours = connected_by_us();
  const auto table = mounts::read_mount_table();
  for (const auto& c : list) {
    if (std::find(ours.begin(), ours.end(), c.address) != ours.end()) unmount(c, table);
  }
  forget_connected_by_us();
  sign_ins().clear();
  // "Delete saved logins": every SMB password Sorvik remembered, whichever server it was for.
  (void)secrets::clear(all_password_attributes());
}

void reset_all_connections(const AppState& state) {
  std::optional<remote::RemoteClient> copy;
  {
    std::shared_lock lock(state.remote->mu);
    if (state.remote->client) copy = *state.remote->client;
  }
  reset_connections(copy);
}

}  // namespace sorvik::smb
