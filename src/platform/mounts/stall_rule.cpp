// The walk from "/" to where a call lands, one component at a time.
#include "platform/mounts/stall_rule.h"

#include <sys/stat.h>
#include <unistd.h>

#include <deque>

#include "paths/paths.h"
#include "platform/mounts/network_path.h"

namespace sorvik::mounts {

namespace {

// As the kernel: a walk that meets more links than this gives up (ELOOP).
constexpr int kMaxLinks = 40;

// The names of a path in order ("." and empty pieces kept out, ".." kept).
std::deque<std::string> names_of(std::string_view path) {
  std::deque<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(i, end - i);
    if (!name.empty() && name != ".") out.emplace_back(name);
    i = end + 1;
  }
  return out;
}

// The mount that holds the clean absolute path `at` (no ".", "..", links or repeated "/"): the
// longest mount point that is `at` or a folder above it; of equal ones the last listed (on top).
const MountEntry* holder(const std::vector<MountEntry>& table, const std::string& at) {
  const MountEntry* best = nullptr;
  for (const auto& m : table) {
    const std::string& point = m.mount_point;
    const bool holds = point == "/" || at == point || (at.starts_with(point) && at[point.size()] == '/');
    if (holds && (best == nullptr || point.size() >= best->mount_point.size())) best = &m;
  }
  return best;
}

std::optional<std::string> stalls_at(const std::vector<MountEntry>& table, const std::string& at) {
  const MountEntry* m = holder(table, at);
  if (m != nullptr && may_stall(table, *m)) return m->mount_point;
  return std::nullopt;
}

std::optional<std::string> link_target(const std::string& link) {
  std::string buf(PATH_MAX, '\0');
  // fs-gate: local the walk reads a component only once no mount on its way may stall
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::string parent_of(const std::string& at) {
  const auto slash = at.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : at.substr(0, slash);
}

std::string working_folder() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string("/");
}

}  // namespace

std::optional<std::string> mount_that_may_stall(const std::vector<MountEntry>& table, std::string_view path) {
  if (path.size() >= 2 && path[0] == '/' && path[1] == '/') {
    if (auto address = paths::parse_share_address(path)) return paths::share_address(address->host, address->share);
    return std::string(path);
  }
  std::deque<std::string> todo = names_of(path);
  if (path.empty() || path.front() != '/') {
    auto from_here = names_of(working_folder());
    todo.insert(todo.begin(), from_here.begin(), from_here.end());
  }
  std::string at = "/";  // resolved so far: never through a link
  if (auto m = stalls_at(table, at)) return m;
  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == "..") {
      at = parent_of(at);  // `at` holds no link, so its parent is its text's
      continue;
    }
    const std::string next = at == "/" ? "/" + name : at + "/" + name;
    if (auto m = stalls_at(table, next)) return m;
    struct stat st {};
    // The call would fail here too, on a mount that answers.
    // fs-gate: local the walk reads a component only once no mount on its way may stall
    if (::lstat(next.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return next;
      const auto target = link_target(next);
      if (!target) return std::nullopt;
      auto more = names_of(*target);
      todo.insert(todo.begin(), more.begin(), more.end());
      if (target->starts_with('/')) at.assign(1, '/');
      continue;
    }
    if (!S_ISDIR(st.st_mode) && !todo.empty()) return std::nullopt;  // not a folder: ENOTDIR here
    at = next;
  }
  return std::nullopt;
}

std::optional<std::string> mount_that_may_stall(std::string_view path) {
  return mount_that_may_stall(*mount_table_now(), path);
}

}  // namespace sorvik::mounts
