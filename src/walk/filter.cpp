// The walk filter, its two walks and the single-path skip tests.
#include "walk/filter.h"

#include "excludes/skip_dirs.h"
#include "files/hidden.h"
#include "paths/paths.h"

namespace sorvik::walk {

namespace {

// Both walk_filter and walk_reaches decide through this one test, so a path judged from its text
// and a child met on disk follow the same rules. The cheap early exits come first.
bool drops(const WalkFilter& f, const DirEntry& child) {
  if (child.error) return false;
  if (child.is_dir && !child.is_symlink) {
    // The parent path is worked out only if the skip test calls the lambda; "/" stands in when
    // there is no parent.
    if (!f.skip_list_waived &&
        excludes::is_skip_folder_lazy(child.name, [&] { return paths::parent_of(child.path).value_or("/"); })) {
      return true;
    }
    // Dropping the folder is enough to lose its whole subtree, since the walker queues subfolders
    // only from the children that survive the filter.
    for (const auto& n : f.nested) {
      if (paths::path_is_within_exactly(child.path, n)) return true;
    }
  }
  // A default WalkFilter has no rules, hence the null test; with both lists empty the per-child
  // call is saved.
  if (f.rules && (!f.rules->folder_keys.empty() || !f.rules->patterns_lower.empty()) &&
      excludes::is_excluded(*f.rules, f.root, child.path)) {
    return true;
  }
  return f.check_hidden_system && is_hidden_name(child.name);
}

}  // namespace

bool is_hidden_name(std::string_view name) { return files::is_hidden_name(name); }

bool walk_reaches(const WalkFilter& filter, std::string_view path) {
  if (!paths::path_is_within_exactly(path, filter.root)) return false;
  const auto root_parts = paths::components(filter.root);
  const auto parts = paths::components(path);
  std::string at(filter.root);
  // Starts at the first component below the root, so the root itself is never tested. With root
  // /data and path /data/a/b, /data/a is tested at depth 1, then /data/a/b at depth 2.
  for (std::size_t i = root_parts.size(); i < parts.size(); ++i) {
    if (parts[i] == "..") return false;  // a walk never goes up
    DirEntry folder;
    folder.name = std::string(parts[i]);
    folder.path = at = paths::join(at, parts[i]);
    folder.depth = i - root_parts.size() + 1;
    folder.is_dir = true;
    if (drops(filter, folder)) return false;
  }
  return true;
}

void walk_filter(const WalkFilter& filter, std::vector<DirEntry>& children) {
  std::erase_if(children, [&](const DirEntry& c) { return drops(filter, c); });
}

bool under_skip_dir(std::string_view root, std::string_view path, bool check_last) {
  return excludes::in_skip_folder(root, path, check_last);
}

WalkFilter content_walk_filter(std::string root, bool skip_list_waived) {
  WalkFilter f;
  f.rules = excludes::current_excludes();
  f.skip_list_waived = skip_list_waived;
  // Read from the same rules object the filter holds, so the two agree for the whole walk.
  f.check_hidden_system = f.rules->hidden_system;
  f.root = std::move(root);
  return f;
}

namespace {

std::unique_ptr<Walk> start_walk(std::string root, WalkFilter filter, std::function<bool()> cancelled) {
  WalkSettings s;
  s.root = std::move(root);
  // The lambda owns the filter; the pool threads share it and only read it, so it needs no lock.
  s.filter = [f = std::move(filter)](std::vector<DirEntry>& children) { walk_filter(f, children); };
  s.cancelled = std::move(cancelled);
  return std::make_unique<Walk>(std::move(s));
}

}  // namespace

std::unique_ptr<Walk> walk_folder(std::string path, bool skip_list_waived, std::function<bool()> cancelled) {
  // Copies path into the filter before the next line moves it away.
  WalkFilter f = content_walk_filter(path, skip_list_waived);
  return start_walk(std::move(path), std::move(f), std::move(cancelled));
}

// filter.root stays the whole walk's root while start becomes the Walk's own, so exclusions are
// still judged against the former. The start entry is yielded unfiltered.
std::unique_ptr<Walk> walk_folder_part(WalkFilter filter, std::string start, std::function<bool()> cancelled) {
  return start_walk(std::move(start), std::move(filter), std::move(cancelled));
}

std::unique_ptr<Walk> walk_network_folder(std::string path, std::vector<std::string> nested,
                                          std::function<bool()> cancelled) {
  WalkFilter f;
  f.root = path;
  f.rules = excludes::current_excludes();
  f.nested = std::move(nested);
  return start_walk(std::move(path), std::move(f), std::move(cancelled));
}

}  // namespace sorvik::walk
