// Reconciling a folder range with the disk.
#include "indexer/reconcile.h"

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include <tbb/parallel_for.h>

#include "platform/mounts/network_path.h"
#include "core/process.h"
#include "db/db.h"
#include "db/folders.h"
#include "excludes/excludes.h"
#include "indexer/doc_entry.h"
#include "indexer/index_folder.h"
#include "indexer/outside_deaths.h"
#include "indexer/pipeline.h"
#include "indexer/startup_job.h"
#include "indexer/walk_source.h"
#include "names/edit.h"
#include "names/registry.h"
#include "paths/paths.h"

namespace sorvik::indexer {

namespace {

// The range's entries from a loaded store, read under its lock.
db::DocStamps store_state(const names::NameIndex& idx, const std::string& key) {
  db::DocStamps out;
  const auto store = idx.read_store();
  const names::NameStore& s = *store;
  // An empty result makes changed() report every walked entry as new.
  if (!s.linked()) return out;
  std::uint32_t first;
  // True when the key is the root itself, with or without trailing separators: for root "/data",
  // the key "/data/" leaves only "/". The root has no entry of its own; its children hang from the
  // extra slot at index count().
  if (names::path_begins_with_root(s.root, key) &&
      std::all_of(key.begin() + static_cast<std::ptrdiff_t>(s.root.size()), key.end(),
                  [](char c) { return paths::is_separator(c); })) {
    first = s.first_child[s.count()];
  } else {
    auto entry = names::find_path(s, key, /*include_removed=*/false);
    if (!entry) return out;
    first = s.first_child[*entry];
  }
  std::vector<std::uint32_t> stack;
  if (first != names::NO_ENTRY) stack.push_back(first);
  std::size_t taken = 0;
  // Walks the child and sibling links with an explicit stack, so deep trees cost no recursion. The
  // taken limit ends the loop after count() + 1 entries even if the links formed a cycle.
  while (!stack.empty() && taken <= s.count()) {
    const std::uint32_t i = stack.back();
    stack.pop_back();
    ++taken;
    // Pushed before the removed check: a removed entry hides its own subtree, but the siblings
    // after it must still be visited.
    if (s.next_sibling[i] != names::NO_ENTRY) stack.push_back(s.next_sibling[i]);
    if (s.flags[i] & names::ENTRY_REMOVED) continue;
    out.emplace(db_path_of(names::full_path(s, i)),
                std::pair<std::int64_t, std::int64_t>(s.mtime[i], static_cast<std::int64_t>(s.size[i])));
    if (s.first_child[i] != names::NO_ENTRY) stack.push_back(s.first_child[i]);
  }
  return out;
}

db::DocStamps rows_state(db::Db& db, std::int64_t folder_id, const std::string& key) {
  db::DocStamps out;
  const auto bounds = paths::path_prefix_bounds(key);
  auto r = db.read_connection();
  auto stmt = r->cached(
      "SELECT path, mtime, size FROM documents\n"
      "             WHERE path >= ?1 AND path < ?2 AND folder_id = ?3");
  if (!stmt) return out;
  stmt->bind(1, bounds.lower).bind(2, bounds.upper).bind(3, folder_id);
  for (;;) {
    auto row = stmt->step();
    // A failed step drops the rows read so far, so the caller gets the whole range or nothing, not
    // a part of it.
    if (!row) return {};
    if (!*row) break;
    out.emplace(stmt->column_text(0), std::pair(stmt->column_int(1), stmt->column_int(2)));
  }
  return out;
}

bool changed(const WalkEntry& e, const db::DocStamps& known) {
  auto it = known.find(e.db_path);
  if (it == known.end()) return true;
  // Any difference counts, not just a newer time: a file restored with mtime 90 over a stored 100
  // is written again.
  return it->second.first != e.mtime || it->second.second != static_cast<std::int64_t>(e.size);
}

}  // namespace

db::DocStamps known_range_state(db::Db& db, std::int64_t folder_id, const std::string& range_key) {
  // A loaded store decides alone; when it yields nothing for the range, the rows are not
  // consulted.
  if (auto idx = names::name_index_by_folder(folder_id)) return store_state(*idx, range_key);
  return rows_state(db, folder_id, range_key);
}

ReconcileCounts reconcile_subtree(db::Db& db, std::int64_t folder_id, const std::string& path, bool prune) {
  ReconcileCounts counts;
  const std::string key = db_path_of(path);
  // Taken before the walk and left untouched by the writes below, so the comparison and the
  // pruning both work from the state at the start.
  const db::DocStamps known = known_range_state(db, folder_id, key);

  Collected walked = collect_walk(path, CollectOptions{});
  std::vector<WalkEntry>& entries = walked.entries;
  const auto nested = nested_folder_paths(db, folder_id);
  if (!nested.empty()) {
    // Entries inside nested folders leave the list before the comparison, so they are not written
    // under this folder's id.
    std::erase_if(entries, [&](const WalkEntry& e) {
      return std::any_of(nested.begin(), nested.end(),
                         [&](const std::string& n) { return paths::path_is_within_exactly(e.db_path, n); });
    });
  }
  sort_newest_first(entries);

  std::vector<WalkEntry> todo;
  for (const auto& e : entries) {
    if (changed(e, known)) todo.push_back(e);
  }
  const auto registered = db::folder_path_by_id(db, folder_id);
  const bool extract = registered && folder_extracts_text(*registered);
  const bool has_store = names::name_index_by_folder(folder_id) != nullptr;
  const bool dot_names = has_store && excludes::current_excludes()->include_all;

  std::vector<std::uint64_t> weights(todo.size());
  for (std::size_t i = 0; i < todo.size(); ++i) weights[i] = extraction_weight(todo[i], extract);
  const auto shares = extract ? bounded_io::StallableMounts::for_walk(path) : bounded_io::StallableMounts{};
  // options keeps plain pointers to this record and to known, so both must stay alive until the
  // last batch is prepared.
  std::optional<OutsideDeathRecord> outside_deaths;
  if (extract && !todo.empty()) outside_deaths.emplace(db, folder_id);
  PrepareOptions options;
  options.stored = &known;
  options.outside_deaths = outside_deaths ? &*outside_deaths : nullptr;
  std::size_t start = 0;
  while (start < todo.size()) {
    // With weights of 200, 100 and 50 MiB the first batch is the 200 alone, since 300 would pass
    // the 256 MiB limit, and the second takes the other two. At least one entry is always taken,
    // so the loop advances.
    const std::size_t len =
        cut_batch(std::span<const std::uint64_t>(weights).subspan(start), LOCAL_BATCH_LIMIT);
    // The files of a share mounted here that does not answer stay as they are.
    const auto silent = silent_shares(&shares);
    std::vector<std::optional<db::DocEntry>> prepared(len);
    tbb::parallel_for(std::size_t{0}, len, [&](std::size_t i) {
      if (on_silent_share(todo[start + i].fs_path.native(), silent)) return;
      prepared[i] = prepare_entry(todo[start + i], extract, dot_names, options).row;
    });
    std::vector<db::DocEntry> records;
    for (auto& p : prepared) {
      if (p) records.push_back(std::move(*p));
    }
    // A failed write adds nothing to the count and the loop goes on with the next batch.
    if (auto written = names::upsert_documents(db, folder_id, records)) counts.upserted += *written;
    start += len;
  }

  const std::int64_t job_folder = INDEX_JOB_FOLDER.load();
  // After an incomplete walk, files that were merely not reached would look gone, so nothing is
  // removed. Nor is it while an index job holds this same folder: for folder 7, a job value of 7
  // blocks pruning, while -1 or 3 allows it.
  if (prune && walked.complete && (job_folder < 0 || job_folder != folder_id)) {
    counts.removed = prune_missing(db, known, entries, path);
  }
  return counts;
}

}  // namespace sorvik::indexer
