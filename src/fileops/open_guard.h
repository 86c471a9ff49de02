// The open guard: every path the page names passes it before the program opens, reveals,
// previews, copies, drags out, puts on the clipboard or shows a menu for it. A path is admitted
// when it is one the program could have shown: a file or folder of the indexes, a path under a
// registered folder or under a network file system mounted right now, or, in server mode, a
// path on a share of the NAS server (decided by the NAS client, see set_remote_path_trust). A
// path with a ".." component is never admitted. The text rules never touch the disk; the
// admit_real_* forms then follow symbolic links and admit the place a link leads to by the
// same rules, so a link inside a registered folder cannot open a file outside every root.
// Their file calls are bounded where a share may stall (platform/bounded_io): a path whose
// share does not answer is refused with no_answer_error.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "core/errors.h"

namespace sorvik::db { class Db; }

namespace sorvik::fileops {

// "Can't open a path that isn't in the index: {}" in the UI language.
AppError not_in_index_error(std::string_view path);

// Server mode: whether a path lies on a share of the NAS server that the state's active client
// trusts (its search hits, its host and trusted hosts). The NAS client module installs it at
// start; until then, and when it answers false, the network rule admits nothing.
using RemotePathTrust = std::function<bool(const AppState& state, std::string_view path)>;
void set_remote_path_trust(RemotePathTrust trust);

// Where the file of a share address ("//host/share/rest", the form of the NAS server's hits) is
// reached: the local path when the share is mounted, else the share's "smb://" URL, which the
// file manager mounts as it opens it. The SMB module installs it at start; until then a share
// address is acted on as it stands.
using ShareResolver = std::function<std::string(std::string_view address)>;
void set_share_resolver(ShareResolver resolver);

// A target that only the file manager can reach (an "smb://" URL of an unmounted share).
bool is_share_url(std::string_view target);

// The mount points of the network file systems mounted now (the connected shares).
using MountLister = std::function<std::vector<std::string>()>;
std::vector<std::string> connected_network_mounts();

// In the indexes: a live entry of a loaded name store, else a documents row of exactly this
// path. A database error counts as not indexed.
bool is_indexed_path(db::Db* db, std::string_view path);

// True when the root's components are the first components of the path, names compared whole
// and byte for byte; repeated separators, "." components and a trailing "/" do not count.
bool path_starts_with(std::string_view path, std::string_view root);

// True when the file name's extension (trailing "." and " " ignored) is one of the program
// extensions of the table.
bool program_extension(std::string_view path);

// A file that can run code when opened: a program extension, a desktop entry (".desktop"), an
// AppImage, or a regular file with an execute bit where its file system keeps Unix modes (links
// followed; on a drive that shows every file as executable, such as ntfs-3g without permissions
// or vfat, the extension alone decides; a file whose share does not answer counts as one).
bool is_program_file(std::string_view path);

// One path, with its own root list: nothing, or the refusal.
Status ensure_openable(const AppState& state, std::string_view path,
                       const MountLister& mounts = connected_network_mounts);
// Every path with one shared root list; the first refusal ends it. An empty list passes.
Status ensure_all_openable(const AppState& state, std::span<const std::string> paths,
                           const MountLister& mounts = connected_network_mounts);

// The guard, then the path with its links resolved, admitted again by the same rules (a root
// also matching by its own resolved form): the path to act on. A path that does not exist (or
// whose links lead nowhere) is returned as given, so that the action fails as for any missing
// file; a path whose share does not answer is refused with no_answer_error.
Result<std::string> admit_real_path(const AppState& state, std::string_view path,
                                    const MountLister& mounts = connected_network_mounts);
Result<std::vector<std::string>> admit_real_paths(const AppState& state, std::span<const std::string> paths,
                                                  const MountLister& mounts = connected_network_mounts);

}  // namespace sorvik::fileops
