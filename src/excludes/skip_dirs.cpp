// The built-in folders left out of scans, walks and watchers: by name, and the home trash by place.
#include "excludes/skip_dirs.h"

#include <algorithm>

#include "paths/paths.h"
#include "platform/desktop_dirs/desktop_dirs.h"

namespace sorvik::excludes {

namespace {

// The trash folder of a volume for one user: ".Trash-1000".
bool is_volume_trash_name(std::string_view name) {
  constexpr std::string_view kPrefix = ".Trash-";
  if (name.size() <= kPrefix.size() || !name.starts_with(kPrefix)) return false;
  const std::string_view id = name.substr(kPrefix.size());
  return std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "/" and the first `count` names.
std::string joined(const std::vector<std::string_view>& names, std::size_t count) {
  std::string out = "/";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out.push_back('/');
    out.append(names[i]);
  }
  return out;
}

}  // namespace

bool is_skip_dir(std::string_view name) {
  if (std::find(DEFAULT_SKIP_DIRS.begin(), DEFAULT_SKIP_DIRS.end(), name) != DEFAULT_SKIP_DIRS.end()) return true;
  return is_volume_trash_name(name);
}

bool is_home_trash(std::string_view parent, std::string_view name) {
  if (name != HOME_TRASH_NAME) return false;
  // Read each time: tests, and a session that changes it, point it elsewhere.
  const auto data = desktop_dirs::data_home();
  return data && paths::normalize(parent) == paths::normalize(data->native());
}

bool in_skip_folder(std::string_view root, std::string_view path, bool check_last) {
  const auto names = paths::components(path);
  const std::size_t first = paths::path_is_within(path, root) ? paths::components(root).size() : 0;
  const std::size_t end = check_last || names.empty() ? names.size() : names.size() - 1;
  for (std::size_t i = first; i < end; ++i) {
    if (is_skip_dir(names[i])) return true;
    if (names[i] == HOME_TRASH_NAME && is_home_trash(joined(names, i), names[i])) return true;
  }
  return false;
}

}  // namespace sorvik::excludes
