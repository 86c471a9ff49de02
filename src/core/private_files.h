// What Sorvik keeps for its user stays private to that user: the one home of the rule. The data
// folder and every folder Sorvik creates are 0700, every file it writes 0600, files are opened
// without following a link, and a data folder that another user owns or can change is refused.
// Every writer of the data folder (log, panic report, database, settings, name stores, markers,
// lock file) goes through these functions, and reaches the folder through the descriptor that
// hold_data_folder keeps open. Plain system calls only, so the lowest layer can use them too.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "core/errors.h"

namespace sorvik::private_files {

inline constexpr mode_t kFolderMode = 0700;
inline constexpr mode_t kFileMode = 0600;

// open(2) of a private file: never through a symbolic link at its place, created 0600 when
// O_CREAT is given. The descriptor, or -errno. Async-signal-safe (the panic report uses it).
int open_private(const char* path, int flags) noexcept;

// Creates the folder and its missing parents, each one Sorvik creates 0700 (the umask aside);
// folders that exist are left as they are. False when a step failed or the path is not a folder.
bool create_private_folders(const std::filesystem::path& folder);

// How write_private_file replaces a file.
struct WriteOptions {
  std::filesystem::path temp = {};  // the temporary beside the file; empty: "<file>.tmp"
  bool sync = false;                // flush the temporary to the disk before the rename
  bool create_folders = false;      // create missing parent folders (0700) first
};

// Writes a whole file through a temporary that is renamed over it: the file is 0600, and a link
// in the way of the temporary is never followed.
Status write_private_file(const std::filesystem::path& file, std::string_view content,
                          const WriteOptions& options = {});

// Gives an existing file 0600 (a folder 0700) when it is this user's; a link, a missing path or
// another user's entry is left alone. For files that a library creates (the database's).
void tighten(const std::filesystem::path& path);

// Makes the data folder ready and holds it: creates it (and missing parents, 0700) and refuses
// it when it is a symbolic link or not a folder, is owned by another user, or can be changed by
// other users (writable by others, or by a group other than the user's own), or when the folder
// holding it lets other users replace it; these checks are made on the very folders that are
// opened, not on names looked up again. Then it tightens the folder and everything in it
// (folders 0700, files 0600) and keeps it open for the life of the process.
//
// The result is the path through which everything in the folder is reached from then on,
// "/proc/self/fd/<n>": the kernel resolves it through the held descriptor, so no rename or
// replacement of a folder above it (by another user who may write a folder higher up) can
// redirect a later write, whoever makes it (our own writers, SQLite, a library given a path).
// Holding the same folder again, by its name or by that path, gives the same path. Errors
// carry the message the user sees, naming the folder; a refusal has kErrDataFolderRefused.
Result<std::filesystem::path> hold_data_folder(const std::filesystem::path& folder);

// The same path with a held folder's road ("/proc/self/fd/<n>") replaced by the name that folder
// had when it was held: for messages, and for comparing with paths the file system reports.
// Any other path is returned as it is.
std::filesystem::path shown_path(const std::filesystem::path& path);

}  // namespace sorvik::private_files
