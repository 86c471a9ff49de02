// Builds small finished name stores from relative paths for the name-index tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "names/finish.h"
#include "names/install.h"
#include "names/store.h"

namespace sorvik::names::testing {

struct Item {
  std::string path;  // relative to the root; a trailing "/" makes a folder
  std::uint64_t size = 0;
  std::int64_t mtime = 1'700'000'000;
  std::int64_t ctime = 0;
};

// Appends the items (creating missing parent folders) and links the store.
inline NameStore make_store(const std::vector<Item>& items, std::string root = "/mnt/d/") {
  NameStore s(std::move(root), items.size());
  DirIndexMap dirs;
  for (const auto& it : items) {
    std::string_view p = it.path;
    const bool dir = p.ends_with('/');
    if (dir) p.remove_suffix(1);
    const auto cut = p.rfind('/');
    const std::uint32_t parent =
        cut == std::string_view::npos ? NO_ENTRY : dir_entry_index(s, dirs, p.substr(0, cut), false);
    const std::string_view name = cut == std::string_view::npos ? p : p.substr(cut + 1);
    if (dir && dirs.contains(std::string(p))) continue;
    const auto e = append_entry(s, {.name = name, .size = static_cast<std::int64_t>(it.size), .mtime = it.mtime,
                                    .ctime = it.ctime, .parent = parent, .is_dir = dir,
                                    .listed = !name.starts_with('.')});
    if (dir) remember_dir_index(dirs, std::string(p), e);
  }
  build_tree_links(s);
  return s;
}

}  // namespace sorvik::names::testing
