// The disk road of the indexing job.
#include "indexer/disk_road.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "core/language.h"
#include "core/private_files.h"
#include "core/process.h"
#include "excludes/excludes.h"
#include "excludes/skip_dirs.h"
#include "indexer/startup_job.h"
#include "names/finish.h"
#include "names/install.h"
#include "names/registry.h"
#include "paths/paths.h"
#include "platform/mounts/network_path.h"
#include "platform/privileges/privileges.h"
#include "service/client.h"
#include "service/elevated.h"

namespace sorvik::indexer {
namespace {

std::string reading_text() {
  return std::string(pick_text("디스크 목록 읽는 중", "Reading the disk index", "ディスクの索引を読み込んでいます"));
}

// Serves both the first report of a run, with no total and nothing scanned, and the reports made
// while a scan goes on.
IndexProgress collecting(std::int64_t folder_id, std::optional<std::uint64_t> total, std::uint64_t scanned) {
  IndexProgress p;
  p.folder_id = folder_id;
  p.phase = IndexPhase::Collecting;
  p.total = total;
  p.scanned = scanned;
  p.current = reading_text();
  return p;
}

// The marker tells the start-up loader that this folder has no store to load.
void write_no_names_marker(std::int64_t folder_id) {
  const auto file = names::names_file_path(folder_id);
  if (!file) return;
  // The folder comes first because O_CREAT makes the marker but not its parent. A failed open is
  // passed over in silence, and the caller still goes on along the content road.
  private_files::create_private_folders(file->parent_path());
  const auto marker = names::marker_path(*file);
  const int fd = private_files::open_private(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
  if (fd >= 0) ::close(fd);
}

std::uint32_t clamp_u32(std::int64_t t) { return names::clamp_time(t); }

}  // namespace

const DiskSources& system_disk_sources() {
  // Built on the first call and kept for the life of the process, so the reference stays valid as
  // the default argument of run_disk_road.
  static const DiskSources sources{
      .journal_position = [](const std::string& root) { return volumes::journal_position(root); },
      .can_scan_in_process =
          [](const std::string& root) { return privileges::is_elevated() || !volumes::scan_needs_elevation(root); },
      .scan_volume =
          [](const std::string& root, bool skip_hidden, bool include_all, const volumes::ScanProgress& progress) {
            return volumes::scan_volume(root, skip_hidden, include_all, progress);
          },
      .service_scan = [](const std::string& root, bool include_all) { return service::service_scan(root, include_all); },
      .admin_helper_scan =
          [](const std::string& root, bool skip_hidden, bool include_all) {
            return service::admin_helper_scan(root, skip_hidden, include_all);
          },
  };
  return sources;
}

bool takes_disk_road(const std::string& path) {
  // The tests stop at the first no, so the volume itself is asked about only for a drive root that
  // is not on the network.
  return is_drive_root(path) && !is_network_path(path) && volumes::is_scannable_volume(path);
}

namespace {

// The home trash where a listing holds it. The service and the helper that made the listing
// leave out the built-in skip folders by name, but the home trash is this user's place, not
// theirs.
std::vector<std::string> home_trash_in(const volumes::ScanListing& listing, bool include_all) {
  // An empty answer means nothing is left out, which is also what include_all asks for.
  std::vector<std::string> out;
  if (include_all) return out;
  for (const auto& entry : listing.entries) {
    if (!entry.is_dir) continue;
    const std::string folder = paths::normalize(entry.path);
    const auto parent = paths::parent_of(folder);
    if (parent && excludes::is_home_trash(*parent, paths::file_name_of(folder))) out.push_back(folder);
  }
  return out;
}

}  // namespace

// Works in one pass, whatever order the listing has. Parents are looked up or made on demand
// through dirs, which maps a folder's path relative to the root to its index in the store, so a
// folder may come after its own children.
names::NameStore store_from_listing(const std::string& root, const volumes::ScanListing& listing, bool include_all) {
  names::NameStore store(root, listing.entries.size());
  names::DirIndexMap dirs;
  const auto skipped = home_trash_in(listing, include_all);
  for (const auto& entry : listing.entries) {
    // The root's own line is dropped here too, since its path is no longer than root.
    if (entry.path.size() <= root.size() || !entry.path.starts_with(root)) continue;
    if (std::any_of(skipped.begin(), skipped.end(),
                    [&](const std::string& s) { return paths::path_is_within_exactly(entry.path, s); })) {
      continue;
    }
    // With root "/data", the path "/data/a/b.txt" leaves "/a/b.txt", trimmed to "a/b.txt"; the cut
    // at 1 then gives parent "a" and name "b.txt". These are views into entry.path, so they hold
    // only while the listing does.
    std::string_view rel = std::string_view(entry.path).substr(root.size());
    while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    if (rel.empty()) continue;
    const auto cut = rel.rfind('/');
    const std::string_view parent_part = cut == std::string_view::npos ? std::string_view() : rel.substr(0, cut);
    const std::string_view name = cut == std::string_view::npos ? rel : rel.substr(cut + 1);
    const std::uint32_t parent = names::dir_entry_index(store, dirs, parent_part, include_all);
    if (entry.is_dir) {
      // Appending again would give one folder two entries, with its earlier children under the
      // first.
      if (auto it = dirs.find(std::string(rel)); it != dirs.end()) {
        // Made earlier as the parent of an entry listed before it: only its times are new.
        store.mtime[it->second] = clamp_u32(entry.mtime);
        // A creation time of 0 counts as unknown and the modification time stands in: ctime 0 with
        // mtime 1700 stores 1700 for both.
        store.ctime[it->second] = clamp_u32(entry.ctime != 0 ? entry.ctime : entry.mtime);
        continue;
      }
    }
    // A dot name still gets its entry, so its children have a parent; it is only marked as not
    // listed unless include_all is set.
    const bool listed = name.empty() || include_all || !name.starts_with('.');
    // The size is capped at INT64_MAX before the cast, which would otherwise turn a larger value
    // negative.
    const std::uint32_t k = names::append_entry(
        store, {.name = name,
                .size = static_cast<std::int64_t>(std::min<std::uint64_t>(entry.size, INT64_MAX)),
                .mtime = entry.mtime,
                .ctime = entry.ctime,
                .parent = parent,
                .is_dir = entry.is_dir,
                .listed = listed});
    // Lets a later line for the same folder find this entry instead of appending a second one.
    if (entry.is_dir) names::remember_dir_index(dirs, std::string(rel), k);
  }
  // Waits until the loop has appended the last entry, because a parent may be added at any point
  // of it.
  names::build_tree_links(store);
  const auto rules = excludes::current_excludes();
  // With no folder and no pattern to exclude, the pass over the full paths is spared.
  if (!rules->folders.empty() || !rules->patterns.empty()) {
    names::apply_excludes(store, [&](std::string_view full) { return excludes::is_excluded(*rules, root, full); });
  }
  return store;
}

// Control ends in one of three ways: a store is installed and its counts returned, a cancel
// returns zero counts, or the marker is written and none returned. Only none sends the job on to
// the content road.
std::optional<IndexCounts> run_disk_road(const std::shared_ptr<db::Db>& db, std::int64_t folder_id,
                                         const std::string& path, const std::shared_ptr<ShellServices>& shell,
                                         std::chrono::steady_clock::time_point started, const DiskSources& sources) {
  ShellServices* sh = shell.get();
  emit_indexing_progress(sh, collecting(folder_id, std::nullopt, 0));
  const auto rules = excludes::current_excludes();
  const bool hidden = rules->hidden_system;
  const bool include_all = rules->include_all;
  // Read before the scan: the follower continues from here, so nothing changed meanwhile is lost.
  std::optional<volumes::JournalPosition> position = sources.journal_position(path);

  std::optional<names::NameStore> store;
  // The choice is made once: when the in-process scan is allowed but yields nothing, neither the
  // service nor the helper is tried.
  if (sources.can_scan_in_process(path)) {
    store = sources.scan_volume(path, hidden, include_all, [&](std::uint64_t done, std::uint64_t total) {
      // A total of 0 is reported as unknown, so 500 entries done of 0 shows as 500 scanned with no
      // total.
      emit_indexing_progress(sh, collecting(folder_id, total != 0 ? std::optional(total) : std::nullopt, done));
    });
  } else {
    auto listing = sources.service_scan(path, include_all);
    // The elevated helper is the second choice, started only when the service gave no listing.
    if (!listing) listing = sources.admin_helper_scan(path, hidden, include_all);
    if (listing) {
      // A position that came with the listing replaces the one read above; without one, the
      // earlier position stays in use.
      if (listing->position) position = listing->position;
      store = store_from_listing(path, *listing, include_all);
    }
  }

  if (store) {
    const auto c = names::install_name_index(db, folder_id, path, sh, std::move(*store), position, started);
    return IndexCounts{c.scanned, c.indexed, c.skipped, c.errors};
  }
  // Looked at only when there is no store, so a finished scan is handed to the installer even if a
  // cancel came late. The empty counts, unlike none, keep the job off the content road, and no
  // marker is left behind.
  if (INDEX_JOB_CANCEL.load()) {
    IndexProgress p;
    p.folder_id = folder_id;
    p.phase = IndexPhase::Done;
    p.current = cancelled_text();
    p.done = true;
    emit_indexing_progress(sh, p);
    return IndexCounts{};
  }
  write_no_names_marker(folder_id);
  return std::nullopt;
}

}  // namespace sorvik::indexer
