// Name-index edits and the document batch upsert.
#include "names/edit.h"

#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "core/clock.h"
#include "db/db.h"
#include "db/sqlite.h"
#include "excludes/excludes.h"
#include "names/registry.h"
#include "excludes/skip_dirs.h"
#include "paths/paths.h"

namespace sorvik::names {
namespace {

// Keeps file names in step with the disk, writing to a loaded store in memory or to the documents
// table. The public functions first look for a store in the registry, by path or folder id. Edits
// to a store work on its parent, first_child and next_sibling links and then set its dirty flag. A
// rename goes on to the table after the store, while a batch or a listing turns to the table only
// when the folder has no loaded store.
bool include_all_now() { return excludes::current_excludes()->include_all; }

// "/a/b//" becomes "/a/b"; a path made only of slashes becomes empty.
std::string_view strip_separators(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p;
}

// Takes entry e out of its parent's child list.
void unlink_entry(NameStore& s, std::uint32_t e) {
  const std::uint32_t n = s.count();
  // The top-level list starts in the slot after the last entry: with 5 entries, numbered 0 to 4,
  // it is slot 5.
  const std::size_t slot = s.parent[e] == NO_ENTRY ? n : s.parent[e];
  if (s.first_child[slot] == e) {
    s.first_child[slot] = s.next_sibling[e];
    return;
  }
  std::uint64_t visits = 0;
  // The visit count ends the search if damaged links form a loop.
  for (std::uint32_t c = s.first_child[slot]; c != NO_ENTRY && visits <= n; c = s.next_sibling[c], ++visits) {
    if (s.next_sibling[c] == e) {
      s.next_sibling[c] = s.next_sibling[e];
      return;
    }
  }
}

void rename_in_store(NameStore& s, std::string_view old_path, std::string_view new_path, bool include_all) {
  const auto e = find_path(s, old_path, false);
  if (!e) return;
  const auto split = split_under_root(s.root, new_path);
  if (!split) return;
  std::optional<std::string_view> parent_part;
  if (split->parent) parent_part = *split->parent;
  const auto new_parent = folder_entry_for_path(s, parent_part, include_all);
  if (!new_parent) return;
  // An entry never becomes its own ancestor: that would cut it off from the tree.
  if (*new_parent != NO_ENTRY && is_ancestor_or_self(s, *e, *new_parent)) return;
  // This must come before the parent changes, because unlink_entry finds the list to edit through
  // s.parent.
  unlink_entry(s, *e);
  s.parent[*e] = *new_parent;
  set_entry_name(s, *e, split->name);
  // With include_all off, renaming "notes" to ".notes" clears the listed flag, and renaming it
  // back sets it again.
  const bool listed = include_all || !split->name.starts_with('.');
  if (listed) s.flags[*e] |= ENTRY_LISTED;
  else s.flags[*e] &= static_cast<std::uint8_t>(~ENTRY_LISTED);
  // The slot is worked out only now, after the parent folder was resolved, since the top-level
  // slot depends on the entry count.
  const std::size_t slot = *new_parent == NO_ENTRY ? s.count() : *new_parent;
  s.next_sibling[*e] = s.first_child[slot];
  s.first_child[slot] = *e;
}

bool skipped_by_default_dirs(std::string_view root, const DocEntry& d) {
  return excludes::in_skip_folder(root, d.path, d.is_dir);
}

std::uint64_t apply_to_store(NameStore& s, std::span<const DocEntry> entries, bool include_all) {
  std::uint64_t applied = 0;
  for (const DocEntry& d : entries) {
    const auto split = split_under_root(s.root, d.path);
    if (!split) continue;
    // The entry is dropped before the lookup, so one already in the store is not refreshed either.
    if (!include_all && skipped_by_default_dirs(s.root, d)) continue;
    // Folders are stored with size 0, and a negative file size is raised to 0 before it becomes
    // unsigned.
    const std::uint64_t size = d.is_dir ? 0 : static_cast<std::uint64_t>(std::max<std::int64_t>(d.size, 0));
    if (const auto found = find_path(s, d.path, true)) {
      const std::uint32_t e = *found;
      const bool was_dir = s.flags[e] & ENTRY_DIR;
      // An existing entry is reused under its number: its tombstone is lifted and its kind set
      // anew, so no second entry of the same name is made.
      s.flags[e] &= static_cast<std::uint8_t>(~(ENTRY_DIR | ENTRY_REMOVED));
      if (d.is_dir) s.flags[e] |= ENTRY_DIR;
      if (was_dir != d.is_dir) refold_entry(s, e);
      s.size.set(e, size);
      s.mtime[e] = clamp_time(d.mtime);
      // A ctime of 0 counts as not given, and mtime stands in for it.
      s.ctime[e] = clamp_time(d.ctime == 0 ? d.mtime : d.ctime);
      std::size_t steps = 0;
      // Tombstoned folders above are revived too, since a walk down the tree that stops at removed
      // entries would never reach this one. kMaxDepth bounds the climb.
      for (std::uint32_t a = s.parent[e]; a != NO_ENTRY && steps < kMaxDepth; a = s.parent[a], ++steps) {
        s.flags[a] &= static_cast<std::uint8_t>(~ENTRY_REMOVED);
      }
      ++applied;
      continue;
    }
    std::optional<std::string_view> parent_part;
    if (split->parent) parent_part = *split->parent;
    const auto parent = folder_entry_for_path(s, parent_part, include_all);
    // No value means the folder could not be resolved, and the entry is left out of the count;
    // NO_ENTRY is a valid parent, the top level.
    if (!parent) continue;
    insert_entry(s, *parent, split->name,
                 {.size = static_cast<std::int64_t>(size), .mtime = d.mtime, .ctime = d.ctime, .is_dir = d.is_dir},
                 include_all);
    ++applied;
  }
  return applied;
}


}  // namespace

std::uint64_t remove_path_from_names(std::string_view path) {
  auto idx = name_index_for_path(path);
  if (!idx) return 0;
  std::uint64_t count;
  count = mark_subtree_removed(*idx->write_store(), path);
  idx->dirty.store(true);
  return count;
}

Result<std::uint64_t> rename_in_index(db::Db& db, std::string_view old_path, std::string_view new_path) {
  // An empty path or one of slashes alone changes nothing, neither in a store nor in the table.
  if (old_path.find_first_not_of('/') == std::string_view::npos) return 0;
  if (auto idx = name_index_for_path(old_path)) {
    const bool include_all = include_all_now();
    rename_in_store(*idx->write_store(), old_path, new_path, include_all);
    idx->dirty.store(true);
  }
  const auto bounds = paths::path_prefix_bounds(old_path);
  const std::string_view old_stripped = strip_separators(old_path);
  const std::string_view new_stripped = strip_separators(new_path);
  auto w = db.writer();
  // Moving "/a/old" to "/a/new" keeps the text from character 7 on, so "/a/old/x.txt" becomes
  // "/a/new/x.txt".
  auto stmt = w->cached("UPDATE documents SET path = ?3 || substr(path, ?4 + 1) WHERE path >= ?1 AND path < ?2");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, bounds.lower).bind(2, bounds.upper).bind(3, new_stripped);
  // SQLite's substr counts characters in text, not bytes: "/é" is 3 bytes in UTF-8 but 2
  // characters, and a byte count would cut too far.
  stmt->bind(4, static_cast<std::int64_t>(db::sqlite_char_count(old_stripped)));
  if (auto st = stmt->run(); !st) return fail(st.error());
  return static_cast<std::uint64_t>(w->changes());
}

Result<std::uint64_t> upsert_documents(db::Db& db, std::int64_t folder_id, std::span<const DocEntry> entries) {
  if (entries.empty()) return 0;
  for (int retries = 0;; ++retries) {
    // The lookup is repeated on each try, so a store loaded during the wait takes the batch
    // instead of the table.
    if (auto idx = name_index_by_folder(folder_id)) {
      const bool include_all = include_all_now();
      const std::uint64_t applied = apply_to_store(*idx->write_store(), entries, include_all);
      idx->dirty.store(true);
      return applied;
    }
    auto written = db::write_document_batch(db, folder_id, entries);
    if (written) return *written;
    // Errors other than a busy database return at once; a third busy failure is returned as well.
    if (!written.error().is_db_busy() || retries >= 2) return fail(written.error());
    const std::string text = written.error().text();
    const int r = retries + 1;
    std::fprintf(stderr, "%s\n", fmt::format("upsert retry {}/2 after {}ms: {}", r, 200 * r, text).c_str());
    clock().sleep_for(std::chrono::milliseconds(200 * r));
  }
}

Result<std::vector<std::string>> list_folder_paths(db::Db& db, std::int64_t folder_id) {
  if (auto idx = name_index_by_folder(folder_id)) {
    // The handle stays in scope for the whole loop because s refers to the store behind it.
    const auto store = idx->read_store();
    const NameStore& s = *store;
    std::vector<std::string> out;
    for (std::uint32_t i = 0; i < s.count(); ++i) {
      if (s.is_live(i)) out.push_back(full_path(s, i));
    }
    return out;
  }
  auto r = db.read_connection();
  auto stmt = r->cached("SELECT path FROM documents WHERE folder_id = ?1");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, folder_id);
  return db::next_text_column(*stmt);
}

}  // namespace sorvik::names
