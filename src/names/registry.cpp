// The process-wide registry NAME_INDEXES and its look-ups.
#include "names/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "core/process.h"
#include "excludes/excludes.h"
#include "paths/paths.h"

namespace sorvik::names {
namespace {

// Keeps the live name indexes of the process and tracks which nested folders each of them still
// answers for. Look-ups work on a copy of the list, so the registry lock is held only briefly and
// an index in use outlives its removal. An index holds two lists under carve_mu_: the carve-outs,
// which are paths of nested folders, and the answered ones, whose entries its own store still
// serves. A nested folder enters through take_nested or take_up_nested_folders and leaves the
// answered list through hand_over, which also removes its subtree from the store.
struct Registry {
  std::shared_mutex mu;  // guards list
  std::vector<NameIndexRef> list;
};

// NAME_INDEXES: created empty on first use.
Registry& NAME_INDEXES() {
  // Initialisation of a function-local static is thread-safe, so the first callers may arrive
  // together.
  static Registry r;
  return r;
}

}  // namespace

// Returns a copy made under the shared lock. Callers loop without the lock, and may still see an
// index that has been replaced or removed meanwhile.
std::vector<NameIndexRef> name_indexes() {
  auto& r = NAME_INDEXES();
  std::shared_lock lock(r.mu);
  return r.list;
}

NameIndexRef name_index_for_path(std::string_view path) {
  // Mount roots can nest ("/" and "/mnt/e/"): the longest root that begins the path holds it.
  NameIndexRef best;
  for (auto& idx : name_indexes()) {
    if (!path_begins_with_root(idx->root, path)) continue;
    // For "/mnt/e/x" the roots "/" (1 byte) and "/mnt/e/" (7 bytes) both match and the second
    // wins, whatever the list order.
    if (!best || idx->root.size() > best->root.size()) best = idx;
  }
  return best;
}

NameIndexRef name_index_by_folder(std::int64_t folder_id) {
  for (auto& idx : name_indexes()) {
    if (idx->folder_id == folder_id) return idx;
  }
  return nullptr;
}

std::vector<std::int64_t> name_index_folder_ids() {
  std::vector<std::int64_t> out;
  for (const auto& idx : name_indexes()) out.push_back(idx->folder_id);
  return out;
}

// Replaces the folder's earlier index under one exclusive lock, so no look-up finds the folder
// missing or listed twice in between. A null index is ignored.
void register_name_index(NameIndexRef index) {
  if (!index) return;
  auto& r = NAME_INDEXES();
  std::unique_lock lock(r.mu);
  std::erase_if(r.list, [&](const NameIndexRef& i) { return i->folder_id == index->folder_id; });
  r.list.push_back(std::move(index));
}

void remove_name_index(std::int64_t folder_id) {
  std::vector<NameIndexRef> dropped;  // released after the lock
  {
    auto& r = NAME_INDEXES();
    std::unique_lock lock(r.mu);
    // The extra references keep the erase below from freeing a whole store while look-ups wait for
    // the lock.
    for (auto& i : r.list) {
      if (i->folder_id == folder_id) dropped.push_back(i);
    }
    std::erase_if(r.list, [&](const NameIndexRef& i) { return i->folder_id == folder_id; });
  }
  // The files go even when no index was registered; errors in removing them are ignored.
  if (auto file = names_file_path(folder_id)) {
    std::error_code ec;
    std::filesystem::remove(marker_path(*file), ec);  // fs-gate: own a name store's marker in the data folder
    std::filesystem::remove(*file, ec);  // fs-gate: own a name store in the data folder
  }
}

void clear_name_indexes() {
  // Declared before the lock and so destroyed after it: the stores are freed once the lock is
  // released. The files on disk stay.
  std::vector<NameIndexRef> dropped;
  auto& r = NAME_INDEXES();
  std::unique_lock lock(r.mu);
  dropped.swap(r.list);
}

// Folder 7 gets "7.names", and marker_path turns that into "7.none" beside it. Empty while no
// names directory is set.
std::optional<std::filesystem::path> names_file_path(std::int64_t folder_id) {
  auto dir = NAMES_DIR.get();
  if (!dir) return std::nullopt;
  return *dir / fmt::format("{}.names", folder_id);
}

std::filesystem::path marker_path(const std::filesystem::path& names_file) {
  auto p = names_file;
  p.replace_extension("none");
  return p;
}

// Compare-and-set: a caller whose expected position is out of date gets false and changes nothing.
// Moving to the position already held succeeds without marking the index dirty.
bool NameIndex::advance_journal(const std::optional<JournalPosition>& expected,
                                const std::optional<JournalPosition>& next) {
  std::unique_lock lock(journal_mu_);
  if (journal_ != expected) return false;
  if (journal_ != next) {
    journal_ = next;
    dirty.store(true);
  }
  return true;
}

void NameIndex::set_carve_out(std::string_view path, bool add) {
  std::unique_lock lock(carve_mu_);
  // Erasing first keeps a path from being listed twice when it is added again.
  std::erase_if(carve_outs_, [&](const std::string& c) { return c == path; });
  if (add) {
    carve_outs_.emplace_back(path);
  } else {
    // A path that is no longer a carve-out cannot stay in the answered list either.
    std::erase_if(answered_nested_, [&](const NestedFolder& f) { return f.path == path; });
  }
}

void NameIndex::replace_answered_nested(std::vector<NestedFolder> folders) {
  std::unique_lock lock(carve_mu_);
  answered_nested_ = std::move(folders);
}

// Carve-outs are matched by path, answered folders by id. The folder joins the answered list only
// if the store holds its path; otherwise there is nothing to answer for.
void NameIndex::take_nested(const NestedFolder& folder) {
  const auto store = read_store();
  const bool held = find_path(*store, folder.path, false).has_value();
  std::unique_lock lock(carve_mu_);
  std::erase_if(carve_outs_, [&](const std::string& c) { return c == folder.path; });
  carve_outs_.push_back(folder.path);
  std::erase_if(answered_nested_, [&](const NestedFolder& f) { return f.folder_id == folder.folder_id; });
  if (held) answered_nested_.push_back(folder);
}

bool NameIndex::hand_over(std::int64_t nested_id) {
  // Store access first, carve_mu_ second, as in take_nested. Reversing the order in one of them
  // could leave the two waiting for each other.
  const auto store = write_store();
  std::unique_lock lock(carve_mu_);
  const auto it = std::find_if(answered_nested_.begin(), answered_nested_.end(),
                               [&](const NestedFolder& f) { return f.folder_id == nested_id; });
  if (it == answered_nested_.end()) return false;
  // Must precede the erase, which destroys the path that the iterator refers to.
  mark_subtree_removed(*store, it->path);
  answered_nested_.erase(it);
  dirty.store(true);
  return true;
}

// Works on the store passed in and leaves this index's lists alone. With nested folders 4 and 9
// and only 4 answered, just the subtree of 9 is marked removed and counted.
std::uint64_t NameIndex::carve_handed_over(NameStore& store, const std::vector<NestedFolder>& nested) const {
  std::shared_lock lock(carve_mu_);
  std::uint64_t removed = 0;
  for (const auto& f : nested) {
    const bool answered = std::any_of(answered_nested_.begin(), answered_nested_.end(),
                                      [&](const NestedFolder& u) { return u.folder_id == f.folder_id; });
    if (!answered) removed += mark_subtree_removed(store, f.path);
  }
  return removed;
}

void NameIndex::replace_carve_outs(std::vector<std::string> paths) {
  std::unique_lock lock(carve_mu_);
  carve_outs_ = std::move(paths);
}

void set_carve_out(std::string_view path, bool add) {
  if (auto idx = name_index_for_path(path)) idx->set_carve_out(path, add);
}

void set_carve_outs(std::int64_t folder_id, std::vector<std::string> paths) {
  if (auto idx = name_index_by_folder(folder_id)) idx->replace_carve_outs(std::move(paths));
}

void register_nested_folder(std::string_view path, std::int64_t folder_id) {
  auto idx = name_index_for_path(path);
  // A nested folder that already has its own index is found here by its longer root, and needs no
  // other index to answer for it.
  if (!idx || idx->folder_id == folder_id) return;
  idx->take_nested(NestedFolder{std::string(path), folder_id});
}

void hand_over_nested_folder(std::int64_t folder_id) {
  // Only the id is known, so each index is asked; those not answering for the folder return false
  // unchanged.
  for (const auto& idx : name_indexes()) idx->hand_over(folder_id);
}

std::vector<std::int64_t> folders_answered_by_drives() {
  std::vector<std::int64_t> out;
  for (const auto& idx : name_indexes()) {
    for (const auto& f : idx->answered_nested()) out.push_back(f.folder_id);
  }
  return out;
}

std::vector<NestedFolder> carve_nested_out_of(NameStore& fresh, std::int64_t folder_id,
                                              const std::vector<NestedFolder>& nested) {
  const auto current = name_index_by_folder(folder_id);
  const auto answered = current ? current->answered_nested() : std::vector<NestedFolder>{};
  std::vector<NestedFolder> kept;
  for (const auto& f : nested) {
    // Compared by id with the index being replaced. Without such an index nothing counts as
    // answered, and every nested folder is carved out.
    const bool still = std::any_of(answered.begin(), answered.end(),
                                   [&](const NestedFolder& a) { return a.folder_id == f.folder_id; });
    if (still && find_path(fresh, f.path, false)) {
      kept.push_back(f);
    } else {
      mark_subtree_removed(fresh, f.path);
    }
  }
  return kept;
}

// Say the nested folders are 4, 9 and 12, marked holds 4, and the store has 4 and 9. All three
// become carve-outs, 4 stays answered, 9 loses its subtree, and 12 needs nothing more.
void take_up_nested_folders(std::int64_t folder_id, const std::vector<NestedFolder>& nested,
                            const std::vector<std::int64_t>& marked) {
  const auto idx = name_index_by_folder(folder_id);
  if (!idx) return;
  std::vector<std::string> carve_outs;
  std::vector<NestedFolder> answered;
  {
    // The block lets go of the store before the two lists are replaced under carve_mu_. Only an
    // actual removal sets dirty.
    const auto store = idx->write_store();
    for (const auto& f : nested) {
      carve_outs.push_back(f.path);
      if (!find_path(*store, f.path, false)) continue;
      if (std::find(marked.begin(), marked.end(), f.folder_id) != marked.end()) {
        answered.push_back(f);
      } else {
        mark_subtree_removed(*store, f.path);
        idx->dirty.store(true);
      }
    }
  }
  idx->replace_carve_outs(std::move(carve_outs));
  idx->replace_answered_nested(std::move(answered));
}

bool is_indexed_file(std::string_view path) {
  auto idx = name_index_for_path(path);
  if (!idx) return false;
  const auto store = idx->read_store();
  const auto e = find_path(*store, path, false);
  // An entry that is found but no longer live does not count; a live folder does.
  return e && store->is_live(*e);
}

bool include_all_applies(std::string_view path) {
  // The setting is tested first, which saves the index look-up when it is off.
  if (!excludes::current_excludes()->include_all) return false;
  const auto index = name_index_for_path(path);
  if (!index) return false;
  for (const auto& carve_out : index->carve_out_list()) {
    std::string_view c = carve_out;
    while (!c.empty() && paths::is_separator(c.back())) c.remove_suffix(1);
    // The separator test keeps the match to whole components: carve-out "/d/a/" is trimmed to
    // "/d/a" and covers "/d/a" and "/d/a/x", but not "/d/ab". The size test comes first so the
    // index stays within the path.
    if (path.starts_with(c) && (path.size() == c.size() || paths::is_separator(path[c.size()]))) return false;
  }
  return true;
}

}  // namespace sorvik::names
