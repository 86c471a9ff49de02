// statx of one entry into FileMeta.
#include "files/file_meta.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace sorvik::files {

// Both stat forms end in the same FileMeta. file_meta hands its path to file_meta_at with AT_FDCWD
// and links not followed; that calls statx and passes the result to meta_of_statx, while
// meta_of_stat converts a plain stat and leaves btime at 0.
Result<FileMeta> file_meta_at(int dir_fd, const char* name, bool follow, std::string_view path_for_errors) {
  struct statx stx{};
  const unsigned mask = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_BTIME;
  const int flags = AT_NO_AUTOMOUNT | (follow ? 0 : AT_SYMLINK_NOFOLLOW);
  if (::statx(dir_fd, name, flags, mask, &stx) != 0) {
    const int err = errno;
    return fail(AppError::io(fmt::format("{}: {}", path_for_errors, std::generic_category().message(err))));
  }
  return meta_of_statx(stx);
}

FileMeta meta_of_statx(const struct statx& stx) {
  FileMeta m;
  m.is_symlink = S_ISLNK(stx.stx_mode);
  m.is_dir = S_ISDIR(stx.stx_mode);
  m.size = stx.stx_size;
  m.mtime = stx.stx_mtime.tv_sec;
  // The returned mask says which fields were really filled in, whatever was asked for, so a birth
  // time missing there becomes 0.
  m.btime = (stx.stx_mask & STATX_BTIME) ? stx.stx_btime.tv_sec : 0;
  return m;
}

FileMeta meta_of_stat(const struct stat& st) {
  FileMeta m;
  m.is_symlink = S_ISLNK(st.st_mode);
  m.is_dir = S_ISDIR(st.st_mode);
  m.size = static_cast<std::uint64_t>(st.st_size);
  m.mtime = st.st_mtim.tv_sec;
  return m;
}

Result<FileMeta> file_meta(const std::filesystem::path& path) {
  return file_meta_at(AT_FDCWD, path.c_str(), false, path.native());
}

}  // namespace sorvik::files
