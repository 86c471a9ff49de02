// Comparing a loaded name store with a fresh scan folder by folder.
#include "names/compare.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace sorvik::names {
namespace {

struct Child {
  std::string_view name;
  std::uint32_t entry;
};

// The live children of a folder (NO_ENTRY: the top level), sorted by name. Damaged links that
// loop end after as many steps as the store has entries.
std::vector<Child> live_children(const NameStore& s, std::uint32_t folder) {
  std::vector<Child> out;
  const std::size_t slot = folder == NO_ENTRY ? s.count() : folder;
  if (slot >= s.first_child.size()) return out;
  std::uint64_t visits = 0;
  for (std::uint32_t c = s.first_child[slot]; c != NO_ENTRY && visits <= s.count(); c = s.next_sibling[c], ++visits) {
    if (!(s.flags[c] & ENTRY_REMOVED)) out.push_back({s.raw_name(c), c});
  }
  std::sort(out.begin(), out.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
  return out;
}

bool same_meta(const NameStore& a, std::uint32_t i, const NameStore& b, std::uint32_t j) {
  return a.size[i] == b.size[j] && a.mtime[i] == b.mtime[j] && a.ctime[i] == b.ctime[j];
}

// The entries of a fresh subtree that are not tombstoned (what copying it adds) and their
// name bytes.
struct Room {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
};
void add_subtree_room(const NameStore& s, std::uint32_t root, Room& room) {
  std::uint64_t n = 0;
  std::vector<std::uint32_t> stack{root};
  while (!stack.empty() && n <= s.count()) {
    const std::uint32_t e = stack.back();
    stack.pop_back();
    if (s.flags[e] & ENTRY_REMOVED) continue;
    ++n;
    room.bytes += s.raw_name(e).size();
    for (std::uint32_t c = s.first_child[e]; c != NO_ENTRY; c = s.next_sibling[c]) stack.push_back(c);
  }
  room.entries += n;
}

// Room for the additions in every column, so that the loaded store's columns do not double.
void reserve_room(NameStore& s, const Room& room) {
  s.reserve(room.entries);
  const std::size_t n = s.count() + room.entries;
  s.path_order.reserve(n);
  s.next_sibling.reserve(n);
  s.first_child.reserve(n + 1);
  s.names.reserve(s.names.size() + room.bytes);
}

// Copies a fresh subtree under `parent` of the loaded store; the number of entries put in.
std::uint64_t copy_subtree(NameStore& to, std::uint32_t parent, const NameStore& from, std::uint32_t root,
                           bool include_all) {
  std::uint64_t n = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack{{root, parent}};
  while (!stack.empty() && n <= from.count()) {
    const auto [f, under] = stack.back();
    stack.pop_back();
    if (from.flags[f] & ENTRY_REMOVED) continue;
    const EntryMeta meta{.size = static_cast<std::int64_t>(from.size[f]),
                         .mtime = from.mtime[f],
                         .ctime = from.ctime[f],
                         .is_dir = from.is_dir(f)};
    const std::uint32_t k = insert_entry(to, under, from.raw_name(f), meta, include_all);
    ++n;
    for (std::uint32_t c = from.first_child[f]; c != NO_ENTRY; c = from.next_sibling[c]) stack.emplace_back(c, k);
  }
  return n;
}

// Names of the live children of one loaded folder, made when an addition under it is checked.
class LiveNames {
 public:
  explicit LiveNames(const NameStore& s) : s_(s) {}
  bool has(std::uint32_t folder, std::string_view name) {
    auto [it, made] = names_.try_emplace(folder);
    if (made) {
      for (const auto& c : live_children(s_, folder)) it->second.emplace(c.name);
    }
    return it->second.contains(std::string(name));
  }

 private:
  const NameStore& s_;
  std::unordered_map<std::uint32_t, std::unordered_set<std::string>> names_;
};

}  // namespace

StoreDiff diff_stores(const NameStore& loaded, const NameStore& fresh) {
  StoreDiff diff;
  if (!loaded.linked() || !fresh.linked()) return diff;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> folders{{NO_ENTRY, NO_ENTRY}};
  while (!folders.empty()) {
    const auto [old_dir, new_dir] = folders.back();
    folders.pop_back();
    const auto a = live_children(loaded, old_dir);
    const auto b = live_children(fresh, new_dir);
    std::size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
      if (j == b.size() || (i < a.size() && a[i].name < b[j].name)) {
        diff.removed.push_back(a[i++].entry);
        continue;
      }
      if (i == a.size() || b[j].name < a[i].name) {
        diff.added.emplace_back(old_dir, b[j++].entry);
        continue;
      }
      const std::uint32_t x = a[i++].entry;
      const std::uint32_t y = b[j++].entry;
      if (loaded.is_dir(x) != fresh.is_dir(y)) {
        diff.removed.push_back(x);
        diff.added.emplace_back(old_dir, y);
        continue;
      }
      if (!same_meta(loaded, x, fresh, y)) diff.changed.emplace_back(x, y);
      if (loaded.is_dir(x)) folders.emplace_back(x, y);
      // A second live entry of the same name in the loaded store is a stale duplicate.
      while (i < a.size() && a[i].name == a[i - 1].name) diff.removed.push_back(a[i++].entry);
    }
  }
  return diff;
}

StoreChanges apply_store_diff(NameStore& loaded, const NameStore& fresh, const StoreDiff& diff, bool include_all) {
  StoreChanges out;
  for (const std::uint32_t e : diff.removed) out.removed += mark_entry_removed(loaded, e);
  for (const auto& [x, y] : diff.changed) {
    if (loaded.flags[x] & ENTRY_REMOVED) continue;
    loaded.size.set(x, loaded.is_dir(x) ? 0 : fresh.size[y]);
    loaded.mtime[x] = fresh.mtime[y];
    loaded.ctime[x] = fresh.ctime[y];
    ++out.changed;
  }
  if (diff.added.empty()) return out;
  Room room;
  for (const auto& [parent, y] : diff.added) add_subtree_room(fresh, y, room);
  reserve_room(loaded, room);
  LiveNames live(loaded);
  for (const auto& [parent, y] : diff.added) {
    if (parent != NO_ENTRY && (loaded.flags[parent] & ENTRY_REMOVED)) continue;
    if (live.has(parent, fresh.raw_name(y))) continue;
    out.added += copy_subtree(loaded, parent, fresh, y, include_all);
  }
  return out;
}

}  // namespace sorvik::names
