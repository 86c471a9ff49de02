// Resolution of the XDG base and user folders from the environment.
#include "platform/desktop_dirs/desktop_dirs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace sorvik::desktop_dirs {

namespace fs = std::filesystem;

namespace {

// An environment value that names an absolute path; relative values are ignored, as the
// base-directory rules ask.
std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  fs::path p(v);
  // A relative value such as "share/x" counts as unset, so callers with a default fall back to it.
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

// Reads XDG_{key}_DIR="$HOME/..." from user-dirs.dirs.
std::optional<fs::path> from_user_dirs(const fs::path& home, std::string_view which) {
  auto config = config_home();
  if (!config) return std::nullopt;
  // A missing file needs no check of its own: getline fails at once and the result is none.
  std::ifstream in(*config / "user-dirs.dirs");  // fs-gate: system the desktop's user-dirs.dirs in the config home
  std::string line;
  const std::string key = "XDG_" + std::string(which) + "_DIR=";
  while (std::getline(in, line)) {
    // The key has to start the line, so commented and indented lines are passed over. For
    // "DESKTOP" it is "XDG_DESKTOP_DIR=".
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    // The size test keeps a lone quote, which is both front and back, from being taken for a pair.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    const std::string home_var = "$HOME";
    // Joined as text because the rest starts with a slash, and the path operator / would let it
    // replace the home folder. With home /home/u, "$HOME/Desk" gives /home/u/Desk.
    if (value.rfind(home_var, 0) == 0) return fs::path(home.string() + value.substr(home_var.size()));
    if (!value.empty() && value.front() == '/') return fs::path(value);
    // The first line with the key decides: a relative or empty value ends the search, and
    // user_dir() uses its fallback.
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> home_dir() {
  if (auto h = absolute_env("HOME")) return h;
  struct passwd pw {};
  struct passwd* out = nullptr;
  char buf[4096];
  // A user without an entry gives 0 with `out` null, so both are tested. An entry too large for
  // the buffer is an error and gives none.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &out) != 0 || out == nullptr) return std::nullopt;
  if (out->pw_dir == nullptr || out->pw_dir[0] != '/') return std::nullopt;
  // pw_dir points into the local buffer, so it is copied into a path before returning.
  return fs::path(out->pw_dir);
}

std::optional<fs::path> data_home() {
  if (auto d = absolute_env("XDG_DATA_HOME")) return d;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

std::optional<fs::path> config_home() {
  if (auto d = absolute_env("XDG_CONFIG_HOME")) return d;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".config";
}

std::optional<fs::path> cache_home() {
  if (auto d = absolute_env("XDG_CACHE_HOME")) return d;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".cache";
}

std::vector<fs::path> data_dirs() {
  const char* v = std::getenv("XDG_DATA_DIRS");
  std::string list = (v && *v) ? v : "/usr/local/share:/usr/share";
  std::vector<fs::path> out;
  std::size_t start = 0;
  // With <=, a list ending in a colon gets one last empty item, which is dropped. "/a::b:/c"
  // splits into "/a", "", "b" and "/c", of which "/a" and "/c" are kept, in that order.
  while (start <= list.size()) {
    const auto colon = list.find(':', start);
    const std::string item = list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!item.empty() && item.front() == '/') out.emplace_back(item);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

std::optional<fs::path> runtime_dir() {
  // There is no default under the home folder here, so callers must cope with none.
  auto d = absolute_env("XDG_RUNTIME_DIR");
  if (!d) return std::nullopt;
  struct stat st {};
  // fs-gate: system the session's runtime folder
  if (::stat(d->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return d;
}

std::optional<fs::path> user_dir(std::string_view key, std::string_view fallback) {
  auto home = home_dir();
  // A home folder is required even when user-dirs.dirs holds an absolute path.
  if (!home) return std::nullopt;
  if (auto d = from_user_dirs(*home, key)) return d;
  // The fallback must be relative, since an absolute one would replace the home folder in this
  // join. Whether the folder exists is not checked.
  return *home / fallback;
}

std::optional<fs::path> desktop_dir() { return user_dir("DESKTOP", "Desktop"); }

Result<fs::path> app_data_dir() {
  auto base = data_home();
  // Reached only when XDG_DATA_HOME gives no absolute path and home_dir() found nothing either.
  if (!base) return fail(AppError::io("no home folder to hold the application data"));
  return *base / std::string(kAppIdentifier);
}

std::optional<fs::path> applications_dir() {
  auto base = data_home();
  if (!base) return std::nullopt;
  return *base / "applications";
}

}  // namespace sorvik::desktop_dirs
