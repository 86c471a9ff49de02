// Where a file call on a path really lands, and whether it may wait there without end: the one
// rule of which calls must be made where they can be abandoned (platform/bounded_io asks it).
//
// The spelling of a path does not say where a call goes: a link in a local folder may lead into
// a share, and a FUSE mount may be a share whatever its type is called. So the path is resolved
// here one component at a time, from "/", links followed (the last one too), and the first mount
// the walk reaches that may stall (mounts::may_stall, from the mount table) is the answer. Nothing
// here ever touches such a mount: a component is looked at (lstat, readlink) only once the mount
// that holds it, and every mount before it on the way, is known not to stall.
//
// A different question from is_network_path ("a network folder": polled, no trash): an sshfs
// mount of another subtype or a link into a share may stall without being a network folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mounts/mounts.h"

namespace sorvik::mounts {

// The mount point of the mount that may stall where a call on `path` would wait (the share's
// address for a share address "//host/share..."); none when the call only passes mounts that
// answer by themselves. A relative path is taken from the working folder. A chain of links too
// long to follow gives the place it was given up at (the call may then go anywhere).
std::optional<std::string> mount_that_may_stall(const std::vector<MountEntry>& table, std::string_view path);

// The same over this process's mount table (mount_table_now: a fixture's in tests).
std::optional<std::string> mount_that_may_stall(std::string_view path);

}  // namespace sorvik::mounts
