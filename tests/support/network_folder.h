// A folder that the process's network test takes for a share, while the fixture lives: the real
// mount table with a cifs mount added at that folder.
#pragma once

#include <string>

#include "platform/mounts/mounts.h"
#include "platform/mounts/network_path.h"

namespace sorvik::testing {

class ScopedNetworkFolder {
 public:
  explicit ScopedNetworkFolder(const std::string& folder) {
    set_network_mount_reader_for_testing([folder] {
      auto table = mounts::read_mount_table();
      mounts::MountEntry share;
      share.mount_point = folder;
      share.fs_type = "cifs";
      share.source = "//nas/share";
      table.push_back(share);
      return table;
    });
  }
  ~ScopedNetworkFolder() { set_network_mount_reader_for_testing(nullptr); }
  ScopedNetworkFolder(const ScopedNetworkFolder&) = delete;
  ScopedNetworkFolder& operator=(const ScopedNetworkFolder&) = delete;
};

}  // namespace sorvik::testing
