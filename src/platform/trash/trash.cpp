// The freedesktop.org trash: choosing the trash folder, writing and reading ".trashinfo",
// moving items in without replacing anything.
//
// Every call on a path goes through the gate (platform/bounded_io): a trash folder, its top
// folder or a restore's place may lie on a mount that may stall (a share mounted where a folder
// was), and there a call gives NO_ANSWER after its bound instead of waiting without end. An item
// is moved only between folders judged local, so the move keeps the record of its info file.
#include "platform/trash/trash.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "core/private_files.h"
#include "files/move_file.h"
#include "paths/paths.h"
#include "platform/bounded_io/bounded_io.h"
#include "platform/bounded_io/open_file.h"
#include "platform/desktop_dirs/desktop_dirs.h"

namespace sorvik::trash {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInfoExt = ".trashinfo";
constexpr int kMaxNameTries = 10000;
constexpr std::size_t kMaxInfoBytes = 64 * 1024;

AppError os_error(int err) {
  return AppError::msg(os_error_text(err));
}

// The same, or that the share does not answer.
AppError call_error(int err, const fs::path& path) {
  return err == bounded_io::NO_ANSWER ? bounded_io::no_answer_error(path.native()) : os_error(err);
}

// The metadata of a path (links followed or not); none, with errno set, when it cannot be read.
std::optional<struct stat> meta_of(const fs::path& p, bool follow) {
  const bounded_io::Reply r = follow ? bounded_io::stat_path(p.native()) : bounded_io::lstat_path(p.native());
  errno = r.err;
  if (r.err != 0) return std::nullopt;
  return r.st;
}

bool is_real_dir(const fs::path& p, struct stat* out = nullptr) {
  const auto st = meta_of(p, false);
  if (!st || !S_ISDIR(st->st_mode)) return false;
  if (out) *out = *st;
  return true;
}

// Creates a folder with mode 0700 unless it exists as a real folder.
bool ensure_private_dir(const fs::path& p) {
  const int err = bounded_io::make_folder(p.native(), 0700);
  return err == 0 || (err == EEXIST && is_real_dir(p));
}

bool ensure_trash_layout(const fs::path& dir) {
  return ensure_private_dir(dir) && ensure_private_dir(dir / "files") && ensure_private_dir(dir / "info");
}

std::optional<dev_t> device_of(const fs::path& p, bool follow) {
  const auto st = meta_of(p, follow);
  if (!st) return std::nullopt;
  return st->st_dev;
}

// The top folder of the volume that holds the folder `dir`: the highest ancestor on the same
// device.
fs::path volume_top(const fs::path& dir) {
  const bounded_io::Reply real = bounded_io::real_path(dir.native());
  if (real.err != 0) return dir;
  fs::path cur = real.real_path;
  const auto dev = device_of(cur, true);
  while (cur.has_parent_path() && cur != cur.root_path()) {
    const fs::path up = cur.parent_path();
    if (device_of(up, true) != dev) break;
    cur = up;
  }
  return cur;
}

// $topdir/.Trash/$uid when $topdir/.Trash is a real folder with the sticky bit.
std::optional<fs::path> shared_trash(const fs::path& top) {
  struct stat st {};
  const fs::path shared = top / ".Trash";
  if (!is_real_dir(shared, &st) || !(st.st_mode & S_ISVTX)) return std::nullopt;
  return shared / std::to_string(::getuid());
}

fs::path own_trash(const fs::path& top) { return top / fmt::format(".Trash-{}", ::getuid()); }

bool owned_private_dir(const fs::path& p) {
  struct stat st {};
  return is_real_dir(p, &st) && st.st_uid == ::getuid();
}

std::string local_date_text(std::int64_t t) {
  std::tm tm{};
  const auto tt = static_cast<std::time_t>(t);
  ::localtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::optional<std::int64_t> parse_local_date(std::string_view s) {
  std::tm tm{};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  const std::string text(s.substr(0, 19));
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &se) != 6) return std::nullopt;
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

std::string name_candidate(const std::string& base, int n) {
  return n == 1 ? base : fmt::format("{}.{}", base, n);
}

}  // namespace

std::optional<fs::path> home_trash() {
  auto data = desktop_dirs::data_home();
  if (!data) return std::nullopt;
  return *data / "Trash";
}

Result<TrashDir> trash_dir_for(const fs::path& item) {
  const fs::path parent = item.parent_path();
  const auto item_dev = device_of(item, false);
  if (!item_dev) return fail(call_error(errno, item));
  if (auto home = home_trash()) {
    private_files::create_private_folders(home->parent_path());
    if (device_of(home->parent_path(), true) == item_dev) {
      if (!ensure_trash_layout(*home)) return fail(AppError::msg(fmt::format("cannot use the trash folder {}", home->string())));
      return TrashDir{*home, std::nullopt};
    }
  }
  const fs::path top = volume_top(parent);
  if (auto shared = shared_trash(top)) {
    if (ensure_trash_layout(*shared) && owned_private_dir(*shared)) return TrashDir{*shared, top};
  }
  const fs::path own = own_trash(top);
  if (ensure_trash_layout(own) && owned_private_dir(own)) return TrashDir{own, top};
  return fail(AppError::msg(fmt::format("no trash folder can be used on the volume of {}", top.string())));
}

std::vector<TrashDir> trash_dirs_near(const fs::path& path) {
  std::vector<TrashDir> out;
  if (auto home = home_trash()) out.push_back({*home, std::nullopt});
  fs::path dir = path.parent_path();
  while (!dir.empty() && !is_real_dir(dir) && dir != dir.root_path()) dir = dir.parent_path();
  if (dir.empty()) return out;
  const fs::path top = volume_top(dir);
  if (auto shared = shared_trash(top)) out.push_back({*shared, top});
  out.push_back({own_trash(top), top});
  return out;
}

std::string format_trashinfo(std::string_view original_path, const TrashDir& where, std::int64_t deleted_at) {
  std::string recorded(original_path);
  if (where.topdir) {
    const std::string top = where.topdir->string();
    const std::string prefix = top.ends_with('/') ? top : top + "/";
    if (recorded.starts_with(prefix)) recorded = recorded.substr(prefix.size());
  }
  return fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n", paths::percent_encode_path(recorded), local_date_text(deleted_at));
}

std::optional<TrashInfo> parse_trashinfo(std::string_view text, const TrashDir& where) {
  bool in_group = false;
  std::optional<std::string> path;
  std::optional<std::int64_t> date;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with('[')) {
      in_group = line == "[Trash Info]";
      continue;
    }
    if (!in_group) continue;
    if (line.starts_with("Path=") && !path) {
      path = paths::percent_decode(line.substr(5));
      if (!path) return std::nullopt;
    } else if (line.starts_with("DeletionDate=") && !date) {
      date = parse_local_date(line.substr(13));
    }
  }
  if (!path || path->empty() || !date) return std::nullopt;
  if (!path->starts_with('/')) {
    if (!where.topdir) return std::nullopt;
    *path = (*where.topdir / *path).string();
  }
  return TrashInfo{*path, *date};
}

namespace {

// A share has no trash: moving an item there would be a deletion, and its calls may wait.
AppError no_trash_on_share(const fs::path& path) {
  return AppError::msg(fmt::format("a network share has no trash folder: {}", path.string()));
}

// Writes the info text into a new file (never an existing name, never through a link): 0, or the
// errno (EEXIST when the name is taken).
int write_new_info(const fs::path& info, std::string_view text) {
  bounded_io::OpenFile file;
  if (const int err = file.create_new(info.native(), 0600); err != 0) return err;
  const int written = file.write(text);
  const int closed = file.close();
  if (written == 0 && closed == 0) return 0;
  (void)bounded_io::unlink_path(info.native());
  return written != 0 ? written : closed;
}

}  // namespace

Result<Trashed> move_to_trash(const fs::path& item, std::int64_t now) {
  if (bounded_io::goes_through_helper(item.parent_path().native())) return fail(no_trash_on_share(item));
  auto where = trash_dir_for(item);
  if (!where) return fail(where.error());
  if (bounded_io::goes_through_helper(where->dir.native())) return fail(no_trash_on_share(where->dir));
  const std::string base = item.filename().string();
  if (base.empty() || base == "." || base == "..") return fail(os_error(EINVAL));
  const std::string info_text = format_trashinfo(item.string(), *where, now);
  for (int n = 1; n <= kMaxNameTries; ++n) {
    const std::string name = name_candidate(base, n);
    const fs::path info = where->dir / "info" / (name + std::string(kInfoExt));
    if (const int err = write_new_info(info, info_text); err != 0) {
      if (err == EEXIST) continue;
      return fail(call_error(err, info));
    }
    const fs::path target = where->dir / "files" / name;
    // The info file belongs with the item in the trash: a cut move settled with the item still
    // in place takes it away.
    // fs-gate: local the item's folder and its trash folder were judged off every share above
    const int err = files::move_without_replacing(item.string(), target.string(), {info.string(), /*with_to=*/true});
    if (err == 0) return Trashed{info, target};
    (void)bounded_io::unlink_path(info.native());
    if (err != EEXIST) return fail(os_error(err));
  }
  return fail(os_error(EEXIST));
}

std::vector<TrashEntry> list_trash_entries(const TrashDir& where) {
  std::vector<TrashEntry> out;
  const fs::path info_dir = where.dir / "info";
  // Nothing is ever trashed into a share: one mounted where a trash folder was holds none of ours.
  if (bounded_io::goes_through_helper(info_dir.native())) return out;
  DIR* d = ::opendir(info_dir.c_str());  // fs-gate: local goes_through_helper said no just above
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!name.ends_with(kInfoExt) || name.size() == kInfoExt.size()) continue;
    const fs::path p = info_dir / std::string(name);
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);  // fs-gate: local an entry of that folder
    if (fd < 0) continue;
    std::string text(kMaxInfoBytes, '\0');
    const ssize_t n = ::read(fd, text.data(), text.size());
    ::close(fd);
    if (n <= 0) continue;
    text.resize(static_cast<std::size_t>(n));
    if (auto info = parse_trashinfo(text, where)) out.push_back({info->original_path, info->deleted_at, p});
  }
  ::closedir(d);
  return out;
}

std::optional<fs::path> item_of_info(const fs::path& info_path) {
  const std::string name = info_path.filename().string();
  if (!name.ends_with(kInfoExt) || name.size() == kInfoExt.size()) return std::nullopt;
  const fs::path info_dir = info_path.parent_path();
  if (info_dir.filename() != "info") return std::nullopt;
  return info_dir.parent_path() / "files" / name.substr(0, name.size() - kInfoExt.size());
}

std::optional<TrashDir> trash_dir_of_info(const fs::path& info_path) {
  if (!item_of_info(info_path)) return std::nullopt;
  const fs::path dir = info_path.parent_path().parent_path();
  if (dir == home_trash()) return TrashDir{dir, std::nullopt};
  if (dir.filename().string().starts_with(".Trash-")) return TrashDir{dir, dir.parent_path()};
  if (dir.parent_path().filename() == ".Trash") return TrashDir{dir, dir.parent_path().parent_path()};
  return TrashDir{dir, std::nullopt};
}

}  // namespace sorvik::trash
