// The SMB shares connected right now, read from the mount table: kernel mounts (cifs, smb3)
// name their share in the mount source; the desktop's mounts live as "smb-share:..." folders
// inside the gvfs FUSE mount. A list younger than 10 seconds is answered again from a cache.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/mounts/mounts.h"

namespace sorvik::smb {

struct NetConnection {
  std::string path;     // the folder the share is mounted on (where its files are reached)
  std::string name;     // the share's name
  std::string address;  // "//host/share" ("//host:port/share" for a server on another port)
  bool operator==(const NetConnection&) const = default;
};

nlohmann::ordered_json net_connection_json(const NetConnection& c);

// The connections of a mount table, sorted by name (byte order, stable).
std::vector<NetConnection> connections_of(const std::vector<mounts::MountEntry>& table);

// The fields of a gvfs share folder name ("smb-share:port=4450,server=nas,share=docs"): host
// (with ":port" when one is named) and share; none for any other name.
struct GvfsShare {
  std::string host;
  std::string share;
};
std::optional<GvfsShare> parse_gvfs_share_name(std::string_view name);

// The connection list of this process's mount table through the 10-second cache.
std::vector<NetConnection> list_net_connections();
// The same without the cache (connect_smb's wait for a mount).
std::vector<NetConnection> read_net_connections();

// Tests point the list at a mount-table reader of their own (nullptr restores the process's
// table) and empty the cache.
using MountReader = std::function<std::vector<mounts::MountEntry>()>;
void set_mount_reader_for_testing(MountReader reader);

// The connection of a host and share (the host compared without ASCII case), if mounted.
std::optional<NetConnection> find_connection(const std::vector<NetConnection>& list, std::string_view host,
                                             std::string_view share);

// Where the files of a share address ("//host/share/rest") are reached: the folder the share is
// mounted on joined with the rest, or none when the share is not mounted (or the text is no
// share address, or its rest holds "..").
std::optional<std::string> local_path_of_address(const std::vector<NetConnection>& list, std::string_view address);

}  // namespace sorvik::smb
