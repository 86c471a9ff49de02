// Private folders and files of the user: creation with owner-only modes, writes that never
// follow a link, and the checks and tightening of the data folder at start.
#include "core/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/fd_io.h"

namespace sorvik::private_files {
namespace fs = std::filesystem;

namespace {

// Another user can change what the folder holds: writable by others, or by a group that is not
// the user's own.
bool changeable_by_others(const struct stat& st) {
  if (st.st_mode & S_IWOTH) return true;
  return (st.st_mode & S_IWGRP) && st.st_gid != ::getegid();
}

// A folder holding the data folder lets another user rename or replace it: it is another
// (non-root) user's, or others may write it without the sticky bit.
bool parent_lets_others_replace(const struct stat& st) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return true;
  return changeable_by_others(st) && !(st.st_mode & S_ISVTX);
}

// mkdir with 0700 whatever the umask says; true when the folder exists afterwards.
bool make_private_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), kFolderMode) != 0) {  // fs-gate: own what we keep: callers pass only our own files
    if (errno != EEXIST) return false;
    struct stat st {};
    // fs-gate: own what we keep: callers pass only our own files
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  // fs-gate: own what we keep: callers pass only our own files
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fchmod(fd, kFolderMode);
    ::close(fd);
  }
  return true;
}

AppError refusal(const fs::path& folder, std::string_view ko, std::string_view en, std::string_view ja) {
  const std::string name = folder.string();
  return AppError::msg3(fmt::format(fmt::runtime(ko), name), fmt::format(fmt::runtime(en), name),
                        fmt::format(fmt::runtime(ja), name))
      .with_code(kErrDataFolderRefused);
}

AppError link_refused(const fs::path& folder) {
  return refusal(folder,
                 "데이터 폴더 {}가 심볼릭 링크입니다. Sorvik은 링크가 아닌 자신의 폴더만 사용합니다. 링크를 지우고 "
                 "다시 시작하세요.",
                 "The data folder {} is a symbolic link. Sorvik only uses a real folder of its own; remove the link "
                 "and start again.",
                 "データフォルダー {} はシンボリックリンクです。Sorvik はリンクではない自分のフォルダーだけを使います。"
                 "リンクを削除してから起動し直してください。");
}

AppError not_a_folder(const fs::path& folder) {
  return refusal(folder, "데이터 폴더 {}가 폴더가 아닙니다. 그 파일을 옮기고 다시 시작하세요.",
                 "The data folder {} is not a folder. Move that file away and start again.",
                 "データフォルダー {} はフォルダーではありません。そのファイルを移動してから起動し直してください。");
}

AppError foreign_owner(const fs::path& folder) {
  return refusal(folder, "데이터 폴더 {}의 소유자가 다른 사용자입니다. Sorvik은 자신의 폴더에만 데이터를 둡니다.",
                 "The data folder {} belongs to another user. Sorvik only keeps its data in a folder of its own.",
                 "データフォルダー {} は別のユーザーのものです。Sorvik は自分のフォルダーにだけデータを置きます。");
}

AppError changeable(const fs::path& folder) {
  return refusal(
      folder,
      "다른 사용자가 {} 폴더를 바꿀 수 있어 Sorvik이 데이터를 두지 않습니다. 폴더를 본인만 쓸 수 있게(chmod 700) "
      "바꾼 뒤 다시 시작하세요.",
      "Other users can change the folder {}, so Sorvik will not keep its data there. Make it private "
      "(chmod 700) and start again.",
      "他のユーザーがフォルダー {} を変更できるため、Sorvik はそこにデータを置きません。"
      "自分だけが書き込めるように (chmod 700) してから起動し直してください。");
}

// Folders 0700 and files 0600 below the data folder; links are neither followed nor changed.
void tighten_tree(const fs::path& folder) {
  std::error_code ec;
  // fs-gate: own the data folder's own tree
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  // fs-gate: own the data folder's own tree
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) tighten(it->path());
}

}  // namespace

int open_private(const char* path, int flags) noexcept {
  // fs-gate: own what we keep: callers pass only our own files
  const int fd = ::open(path, flags | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) return -errno;
  // A file that existed before keeps its mode through open: an older, wider one is narrowed.
  if (flags & O_CREAT) (void)::fchmod(fd, kFileMode);
  return fd;
}

bool create_private_folders(const fs::path& folder) {
  if (folder.empty()) return true;
  struct stat st {};
  // fs-gate: own what we keep: callers pass only our own files
  if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  // The missing part from the top down: only what is created here gets 0700.
  fs::path built;
  for (const auto& part : folder) {
    built /= part;
    if (::stat(built.c_str(), &st) == 0) {  // fs-gate: own what we keep: callers pass only our own files
      if (!S_ISDIR(st.st_mode)) return false;
      continue;
    }
    if (errno != ENOENT || !make_private_folder(built)) return false;
  }
  return true;
}

Status write_private_file(const fs::path& file, std::string_view content, const WriteOptions& options) {
  if (options.create_folders && !create_private_folders(file.parent_path())) {
    return fail(AppError::io_errno(errno ? errno : ENOTDIR));
  }
  const fs::path temp = options.temp.empty() ? fs::path(file.string() + ".tmp") : options.temp;
  const int fd = open_private(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) return fail(AppError::io_errno(-fd));
  bool ok = write_all(fd, content);
  if (ok && options.sync) ok = ::fsync(fd) == 0;
  int err = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(temp.c_str(), file.c_str()) != 0) {  // fs-gate: own what we keep: callers pass only our own files
    ok = false;
    err = errno;
  }
  if (ok) return {};
  ::unlink(temp.c_str());  // fs-gate: own what we keep: callers pass only our own files
  return fail(AppError::io_errno(err));
}

void tighten(const fs::path& path) {
  struct stat st {};
  // fs-gate: own what we keep: callers pass only our own files
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || st.st_uid != ::geteuid()) return;
  const mode_t wanted = S_ISDIR(st.st_mode) ? kFolderMode : kFileMode;
  if ((st.st_mode & 07777) == wanted) return;
  // Only this user (and no link) can stand at this place inside the checked folder.
  (void)::chmod(path.c_str(), wanted);  // fs-gate: own what we keep: callers pass only our own files
}

namespace {

// The folders held for this process, each with the name it was held by. Entries are added and
// never removed (their descriptors stay open until the process ends); guarded by held_mutex.
struct HeldFolder {
  fs::path name;
  fs::path road;  // "/proc/self/fd/<n>"
};
std::mutex held_mutex;
std::vector<HeldFolder> held_folders;

std::optional<fs::path> already_held(const fs::path& folder) {
  std::lock_guard lock(held_mutex);
  for (const auto& h : held_folders) {
    if (h.name == folder || h.road == folder) return h.road;
  }
  return std::nullopt;
}

AppError not_created() { return AppError::msg("failed to create app data dir"); }

// The data folder inside its opened parent, not followed if it is a link; -1 with the reason.
int open_data_folder_in(int parent_fd, const fs::path& folder, std::optional<AppError>& why) {
  const std::string name = folder.filename().string();
  struct stat st {};
  // fs-gate: own the data folder in its held parent
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // fs-gate: own the data folder in its held parent
    if (errno != ENOENT || (::mkdirat(parent_fd, name.c_str(), kFolderMode) != 0 && errno != EEXIST)) {
      why = not_created();
      return -1;
    }
  } else if (S_ISLNK(st.st_mode)) {
    why = link_refused(folder);
    return -1;
  } else if (!S_ISDIR(st.st_mode)) {
    why = not_a_folder(folder);
    return -1;
  }
  // fs-gate: own the data folder in its held parent
  const int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  // Replaced between the look and the open.
  why = errno == ELOOP ? link_refused(folder) : errno == ENOTDIR ? not_a_folder(folder) : not_created();
  return -1;
}

}  // namespace

Result<fs::path> hold_data_folder(const fs::path& folder) {
  if (auto road = already_held(folder)) return *road;
  const fs::path parent = folder.parent_path();
  if (folder.filename().empty() || parent.empty() || !create_private_folders(parent)) return fail(not_created());
  // The parent is judged and used as one opened folder: what is checked is what holds the data.
  // fs-gate: own the data folder's parent
  const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return fail(not_created());
  struct stat st {};
  if (::fstat(parent_fd, &st) != 0 || parent_lets_others_replace(st)) {
    ::close(parent_fd);
    return fail(changeable(parent));
  }
  std::optional<AppError> why;
  const int fd = open_data_folder_in(parent_fd, folder, why);
  ::close(parent_fd);
  if (fd < 0) return fail(*why);
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return fail(not_created());
  }
  if (st.st_uid != ::geteuid() || changeable_by_others(st)) {
    ::close(fd);
    return fail(st.st_uid != ::geteuid() ? foreign_owner(folder) : changeable(folder));
  }
  if ((st.st_mode & 07777) != kFolderMode) (void)::fchmod(fd, kFolderMode);
  const fs::path road = fmt::format("/proc/self/fd/{}", fd);
  tighten_tree(road);
  std::lock_guard lock(held_mutex);
  held_folders.push_back({folder, road});
  return road;
}

fs::path shown_path(const fs::path& path) {
  std::lock_guard lock(held_mutex);
  for (const auto& h : held_folders) {
    const std::string& road = h.road.native();
    const std::string& p = path.native();
    if (p == road) return h.name;
    if (p.size() > road.size() && p.starts_with(road) && p[road.size()] == '/') {
      return h.name.native() + p.substr(road.size());
    }
  }
  return path;
}

}  // namespace sorvik::private_files
