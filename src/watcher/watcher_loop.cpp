// The applying thread of a watched folder.
#include "watcher/watcher_loop.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/log.h"
#include "core/private_files.h"
#include "core/process.h"
#include "db/documents.h"
#include "db/folders.h"
#include "excludes/excludes.h"
#include "files/file_io.h"
#include "files/hidden.h"
#include "names/install.h"
#include "names/registry.h"
#include "paths/paths.h"
#include "platform/bounded_io/bounded_io.h"
#include "platform/bounded_io/listing.h"
#include "walk/filter.h"
#include "watcher/events.h"
#include "watcher/flood_guard.h"

namespace sorvik::watcher {

namespace {

using fs_watch::EventKind;
using fs_watch::WatchBatch;
using fs_watch::WatchError;

// Process-wide: error batches logged so far, and whether any watcher has written a file yet.
std::atomic<std::uint64_t> ERROR_LINES{0};
std::atomic<bool> FIRST_UPSERT_DONE{false};

using Instant = std::chrono::steady_clock::time_point;

// A drive's re-scan: when changes were first and last lost since the last re-scan, and when the
// last one ended and how long it took.
struct RescanPlan {
  std::optional<Instant> first_lost;
  Instant last_lost;
  std::optional<Instant> last_end;
  std::chrono::steady_clock::duration last_took{};
};

// What one thread keeps between batches.
struct LoopMemory {
  bool first_batch = true;
  FloodGuard guard;
  RescanPlan rescan;
};

struct Counts {
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
};

// The metadata of a path, links followed; errno on failure. A watched folder is local, but a
// link in it may lead into a share, or a share be mounted on one of its folders: asked through
// the gate, such a share that does not answer gives bounded_io::NO_ANSWER.
struct Stat {
  bool ok = false;
  int error = 0;
  struct stat st {};
};

Stat metadata_of(const std::string& path) {
  const bounded_io::Reply r = bounded_io::stat_path(path);
  return Stat{r.err == 0, r.err, r.st};
}

// When the pending re-scan of a drive is due; none when none is pending.
std::optional<Instant> rescan_due_at(const RescanPlan& plan) {
  if (!plan.first_lost) return std::nullopt;
  Instant due = std::min(plan.last_lost + RESCAN_QUIET, *plan.first_lost + RESCAN_LATEST);
  if (plan.last_end) due = std::max(due, *plan.last_end + RESCAN_SPACING * plan.last_took);
  return due;
}

// Changes of a drive were dropped or lost: a re-scan will catch up with them.
void note_lost(LoopMemory& mem, Instant now) {
  if (!mem.rescan.first_lost) mem.rescan.first_lost = now;
  mem.rescan.last_lost = now;
}

void report_flood(const LoopState& s, LoopMemory& mem, std::uint64_t n) {
  if (s.ops.rescan_drive) {
    const auto now = clock().steady_now();
    const bool first = !mem.rescan.first_lost;
    note_lost(mem, now);
    if (first) append_app_log("watch", fmt::format("flood folder_id={} dropped={} rescan pending", s.folder_id, n));
    return;
  }
  if (!mem.guard.report_due(clock().steady_now())) return;
  append_app_log("watch", fmt::format("flood folder_id={} dropped={}", s.folder_id, n));
  emit_watcher_flood(s.shell.get(), s.folder_id, n);
  (void)db::set_needs_reindex(*s.db, s.folder_id, true);
}

void handle_errors(const LoopState& s, LoopMemory& mem, const std::vector<WatchError>& errors) {
  bool overflow = false;
  bool missed = false;
  for (const auto& e : errors) {
    overflow = overflow || e.kind == WatchError::Kind::Overflow;
    missed = missed || e.kind == WatchError::Kind::WatchLimit;
  }
  if (ERROR_LINES.fetch_add(1) < MAX_ERROR_LINES) {
    append_app_log("watch", fmt::format("error folder_id={} n={} first={}", s.folder_id, errors.size(),
                                        errors.empty() ? "" : errors.front().text));
  }
  // Lost events are a flood: what changed is unknown, so a drive is re-scanned and any other
  // folder left to a re-index.
  if (overflow) {
    mem.guard.overflow(clock().steady_now());
    report_flood(s, mem, 0);
  }
  // A folder that could not be watched will not be followed: it needs a re-index too.
  if (missed) (void)db::set_needs_reindex(*s.db, s.folder_id, true);
}

// True for a path inside a registered folder nested in this one: that folder's own watcher
// writes, removes and counts it.
bool in_nested_folder(const std::vector<std::pair<std::string, std::int64_t>>& nested, const std::string& path) {
  return std::any_of(nested.begin(), nested.end(),
                     [&](const auto& n) { return paths::path_is_within_exactly(paths::db_form(path), n.first); });
}

// The changed paths worth a look: create, modify and remove events, each path once, without
// those under a folder of the built-in skip list (unless include-all applies to the root), those
// of a nested registered folder, and those of this program's own data folder, which every write
// to the index changes: following them would make each batch cause the next.
std::set<std::string> changed_paths(const LoopState& s, const WatchBatch& batch) {
  const bool keep_all = names::include_all_applies(s.root);
  // By the name the file system reports, not the road the program reaches it by.
  std::optional<std::filesystem::path> own = APP_DATA_DIR.get();
  if (own) own = private_files::shown_path(*own);
  const auto nested = names::nested_folders(*s.db, s.folder_id);
  std::set<std::string> out;
  for (const auto& e : batch.events) {
    if (e.kind != EventKind::Create && e.kind != EventKind::Modify && e.kind != EventKind::Remove) continue;
    for (const auto& path : e.paths) {
      if (own && paths::path_is_within(path, own->native())) continue;
      if (in_nested_folder(nested, path)) continue;
      if (!keep_all && walk::under_skip_dir(s.root, path, bounded_io::folder_status(path) == 0)) continue;
      out.insert(path);
    }
  }
  return out;
}

// The path or a folder between it and the root is hidden (files/hidden.h: a dot name, or the
// hidden or system attribute on an NTFS mount), as far as their metadata can still be read.
// Below a share mounted in the folder (or through a link into one) the names alone tell: its
// entries are not asked. The judgement of the path, links followed, covers every folder above
// it, which its resolution passes, and the entry itself, which may be a share's mount point.
bool hidden_below_root(const std::string& root, const std::string& path) {
  const bool names_only = bounded_io::goes_through_helper(path);
  std::string current = path;
  for (;;) {
    if (!paths::path_is_within(current, root) || paths::path_equals(current, root)) return false;
    struct stat st {};
    if (names_only) {
      if (files::is_hidden_name(paths::file_name_of(current))) return true;
    } else if (::lstat(current.c_str(), &st) == 0 && files::is_hidden_entry(current)) {  // fs-gate: local judged above
      return true;
    }
    auto parent = paths::parent_of(current);
    if (!parent) return false;
    current = std::move(*parent);
  }
}

void remove_from_index(const LoopState& s, const std::string& path, Counts& c) {
  const std::string key = paths::db_form(path);
  if (auto n = db::delete_document_by_path(*s.db, std::vector<std::string>{key})) c.removed += *n;
  if (auto n = db::delete_path_prefix(*s.db, key)) c.removed += *n;
}

void write_file(const LoopState& s, const std::string& path, Counts& c) {
  const auto started = clock().steady_now();
  if (!s.ops.index_one_path(*s.db, s.folder_id, path)) return;
  ++c.added;
  if (FIRST_UPSERT_DONE.exchange(true)) return;
  const auto ms = elapsed_ms(started);
  std::fputs(fmt::format("[watcher] first_upsert took={}ms\n", ms).c_str(), stderr);
  append_app_log("perf", fmt::format("watcher_first_upsert_ms={}", ms));
}

// Writes the files that held still over the stability pause; one still being written comes
// back with the change that ends the write.
void write_stable_files(const LoopState& s, const std::vector<std::string>& files, Counts& c) {
  struct Stamp {
    const std::string* path;
    off_t size;
    timespec mtime;
  };
  std::vector<Stamp> stamped;
  for (const auto& f : files) {
    const Stat st = metadata_of(f);
    if (st.ok) stamped.push_back({&f, st.st.st_size, st.st.st_mtim});
  }
  if (stamped.empty()) return;
  clock().sleep_for(STABILITY_PAUSE);
  for (const auto& stamp : stamped) {
    const Stat now = metadata_of(*stamp.path);
    if (!now.ok || now.st.st_size != stamp.size || now.st.st_mtim.tv_sec != stamp.mtime.tv_sec ||
        now.st.st_mtim.tv_nsec != stamp.mtime.tv_nsec) {
      continue;
    }
    write_file(s, *stamp.path, c);
  }
}

void apply_folder(const LoopState& s, const std::string& path, Counts& c) {
  if (!paths::path_equals(path, s.root)) {
    const bool known = db::is_indexed_path(*s.db, paths::db_form(path));
    if (s.ops.index_one_path(*s.db, s.folder_id, path) && !known) ++c.added;
  }
  c.added += s.ops.reconcile_subtree(*s.db, s.folder_id, path);
}

void handle_events(const LoopState& s, LoopMemory& mem, const WatchBatch& batch) {
  const std::uint64_t n = batch.events.size();
  if (mem.guard.add(n, clock().steady_now())) {
    report_flood(s, mem, n);
    return;
  }
  const auto changed = changed_paths(s, batch);
  const auto rules = excludes::current_excludes();
  Counts c;
  std::vector<std::string> kept;
  for (const auto& path : changed) {
    if (excludes::is_excluded(*rules, s.root, path) || (rules->hidden_system && hidden_below_root(s.root, path))) {
      remove_from_index(s, path, c);
    } else {
      kept.push_back(path);
    }
  }
  const Stat root = metadata_of(s.root);
  if (root.error == bounded_io::NO_ANSWER) {
    kept.clear();  // the root now lands on a share that does not answer: nothing can be told
  } else if (!root.ok || !S_ISDIR(root.st.st_mode)) {
    // The folder itself was deleted or renamed: marked, and the page is told so it shows it.
    // Its entries stay as they are, hidden while it is away, for its return.
    (void)db::set_needs_reindex(*s.db, s.folder_id, true);
    emit_folder_missing(s.shell.get(), s.folder_id);
    if (s.ops.presence) s.ops.presence(s.folder_id, s.root, false);
    kept.clear();
  }
  std::vector<std::string> files;
  for (const auto& path : kept) {
    const Stat st = metadata_of(path);
    if (!st.ok) {
      if (st.error != ENOENT && st.error != ENOTDIR) continue;  // unreadable for now: passed over
      if (paths::path_is_within(s.root, path)) {
        (void)db::set_needs_reindex(*s.db, s.folder_id, true);  // the folder itself has gone
      } else {
        if (s.ops.gone) s.ops.gone(s.folder_id, path);
        remove_from_index(s, path, c);
      }
    } else if (S_ISREG(st.st.st_mode)) {
      files.push_back(path);
    } else if (S_ISDIR(st.st.st_mode)) {
      apply_folder(s, path, c);
    }
  }
  write_stable_files(s, files, c);
  if (c.added > 0 || c.removed > 0) emit_watcher_change(s.shell.get(), s.folder_id, c.added, c.removed);
}

// Re-scans the drive and compares the listing with its name store. A folder without a name
// store (it went the content road) is left to a re-index as any other flooded folder.
void run_rescan(const LoopState& s, LoopMemory& mem) {
  mem.guard.reset();
  const auto started = clock().steady_now();
  const auto lost_since = *mem.rescan.first_lost;
  mem.rescan.first_lost.reset();
  std::optional<DriveCatchUp> done;
  try {
    done = s.ops.rescan_drive(*s.db, s.folder_id, s.root);
  } catch (...) {
    done.reset();
  }
  const auto ended = clock().steady_now();
  mem.rescan.last_end = ended;
  mem.rescan.last_took = ended - started;
  if (!done) {
    append_app_log("watch", fmt::format("rescan folder_id={} no name store", s.folder_id));
    emit_watcher_flood(s.shell.get(), s.folder_id, 0);
    (void)db::set_needs_reindex(*s.db, s.folder_id, true);
    return;
  }
  append_app_log("watch",
                 fmt::format("rescan folder_id={} added={} removed={} took={}ms after={}ms", s.folder_id, done->added,
                             done->removed, elapsed_ms(started),
                             std::chrono::duration_cast<std::chrono::milliseconds>(started - lost_since).count()));
  if (done->added > 0 || done->removed > 0) emit_watcher_change(s.shell.get(), s.folder_id, done->added, done->removed);
}

// The next batch; none when the channel is closed and drained. A pending re-scan runs once it
// is due, between batches.
std::optional<WatchBatch> next_batch(const LoopState& s, LoopMemory& mem) {
  for (;;) {
    const auto due = rescan_due_at(mem.rescan);
    if (!due) return s.channel->receive();
    const auto now = clock().steady_now();
    if (*due <= now) {
      run_rescan(s, mem);
      continue;
    }
    bool closed = false;
    auto batch = s.channel->receive_for(std::chrono::ceil<std::chrono::milliseconds>(*due - now), closed);
    if (batch || closed) return batch;
  }
}

void handle_guarded(const LoopState& s, LoopMemory& mem, const WatchBatch& batch) {
  try {
    handle_events(s, mem, batch);
  } catch (...) {
    std::fputs(fmt::format("watcher handle_events panicked (folder_id={})\n", s.folder_id).c_str(), stderr);
    append_app_log("watch", fmt::format("handle_events panicked folder_id={}", s.folder_id));
  }
}

}  // namespace

void watcher_loop(LoopState state) {
  LoopMemory mem;
  for (;;) {
    std::optional<WatchBatch> batch;
    try {
      batch = next_batch(state, mem);
    } catch (...) {
      return;
    }
    if (!batch) return;
    if (batch->events.empty()) {
      try {
        handle_errors(state, mem, batch->errors);
      } catch (...) {
      }
      continue;
    }
    if (mem.first_batch) {
      append_app_log("watch", fmt::format("first_events folder_id={} n={}", state.folder_id, batch->events.size()));
    }
    handle_guarded(state, mem, *batch);
    mem.first_batch = false;
  }
}

}  // namespace sorvik::watcher
