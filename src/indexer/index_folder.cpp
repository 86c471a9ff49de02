// The folder indexing job on its content road.
#include "indexer/startup_job.h"
#include "indexer/index_folder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/language.h"
#include "core/log.h"
#include "db/db.h"
#include "db/folders.h"
#include "db/maintenance.h"
#include "excludes/excludes.h"
#include "indexer/disk_road.h"
#include "indexer/folder_cache.h"
#include "indexer/job_slot.h"
#include "indexer/pipeline.h"
#include "indexer/walk_source.h"
#include "names/install.h"
#include "paths/paths.h"
#include "platform/bounded_io/listing.h"
#include "platform/mounts/mounts.h"
#include "platform/mounts/network_path.h"
#include "volumes/volumes.h"

namespace sorvik::indexer {

namespace {

using Steady = std::chrono::steady_clock::time_point;

IndexProgress event(std::int64_t folder_id, IndexPhase phase, std::optional<std::uint64_t> total,
                    const IndexCounts& c, std::string current, bool done) {
  IndexProgress p;
  p.folder_id = folder_id;
  p.phase = phase;
  p.total = total;
  p.scanned = c.scanned;
  p.indexed = c.indexed;
  p.skipped = c.skipped;
  p.errors = c.errors;
  p.current = std::move(current);
  p.done = done;
  return p;
}

// Symbolic links are not followed by design; the line says how many were left alone.
void summary_line(std::int64_t folder_id, const IndexCounts& c, Steady started, std::uint64_t links = 0) {
  const std::string not_followed = links > 0 ? fmt::format(" links_not_followed={}", links) : std::string();
  std::fputs(fmt::format("[index] folder_id={} scanned={} indexed={} took={}ms{}\n", folder_id, c.scanned,
                         c.indexed, elapsed_ms(started), not_followed)
                 .c_str(),
             stderr);
}

// The stored (path -> mtime, size) of the folder; empty when it has none or on any error.
db::DocStamps stored_stamps(db::Db& db, std::int64_t folder_id) {
  if (!db::folder_has_documents(db, folder_id)) return {};
  auto stamps = db::folder_document_stamps(db, folder_id);
  return stamps ? std::move(*stamps) : db::DocStamps{};
}

// Drops the four secondary indexes before a large first write into a smaller table; the
// guard puts them back when the job ends, also by an exception.
class BulkMode {
 public:
  BulkMode(db::Db& db, std::size_t rows, std::size_t n) : db_(db) {
    if (rows != 0 || n < BULK_MODE_ENTRIES) return;
    std::int64_t count = 0;
    {
      auto r = db.read_connection();
      auto c = r->query_int("SELECT COUNT(*) FROM documents");
      if (!c) return;
      count = *c;
    }
    if (count >= static_cast<std::int64_t>(n)) return;
    auto w = db.writer();
    auto st = w->exec(
        "DROP INDEX IF EXISTS idx_documents_mtime;DROP INDEX IF EXISTS idx_documents_size;"
        "DROP INDEX IF EXISTS idx_documents_folder_mtime;DROP INDEX IF EXISTS idx_documents_name;");
    if (!st) {
      std::fputs(fmt::format("[index] bulk index drop failed: {}\n", st.error().text()).c_str(), stderr);
      return;
    }
    active_ = true;
  }
  ~BulkMode() { finish(); }
  BulkMode(const BulkMode&) = delete;
  BulkMode& operator=(const BulkMode&) = delete;
  void finish() {
    if (std::exchange(active_, false)) db::rebuild_bulk_indexes(db_);
  }
  bool active() const { return active_; }

 private:
  db::Db& db_;
  bool active_ = false;
};

// The listing was applied before and the folder has its rows: nothing to do.
bool cache_unchanged(db::Db& db, std::int64_t folder_id, const FolderCacheListing& cache) {
  return cache.generated_at != 0 &&
         static_cast<std::uint64_t>(db::last_cache_ts(db, folder_id)) == cache.generated_at &&
         db::folder_has_documents(db, folder_id);
}

IndexCounts skip_unchanged_cache(ShellServices* sh, std::int64_t folder_id, const FolderCacheListing& cache,
                                 Steady started) {
  const std::uint64_t n = cache.entries.size();
  const IndexCounts counts{n, n, 0, 0};
  const std::string text(pick_text("캐시 변경 없음 — 재인덱싱 스킵", "Cache unchanged — skipped reindexing",
                                   "キャッシュに変更がないため、インデックスの作り直しを省きました"));
  emit_indexing_progress(sh, event(folder_id, IndexPhase::Done, n, counts, text, true));
  summary_line(folder_id, counts, started);
  return counts;
}

Collected collect_cache(ShellServices* sh, std::int64_t folder_id, std::vector<WalkEntry> entries) {
  IndexCounts shown;
  shown.scanned = entries.size();
  const std::string text = fmt::format(fmt::runtime(pick_text("NAS 캐시 사용 중 ({} 파일)", "Using NAS cache ({} files)",
                                                              "NAS キャッシュを使用中 ({} 件)")),
                                       entries.size());
  emit_indexing_progress(sh, event(folder_id, IndexPhase::Collecting, std::nullopt, shown, text, false));
  Collected out;
  out.entries = std::move(entries);
  return out;
}

// Rows missing from a listing are removed only when the NAS counted no walk error and, unless
// forced, the listing holds at least half as many entries as the folder has rows.
bool cache_allows_pruning(const FolderCacheListing& cache, std::size_t n, std::size_t rows, bool force) {
  if (!cache.walk_errors || *cache.walk_errors != 0) return false;
  return force || 2 * n >= rows;
}

void optimize_fts(db::Db& db) {
  const auto started = clock().steady_now();
  Status st;
  {
    auto w = db.writer();
    st = w->exec("INSERT INTO doc_fts(doc_fts) VALUES('optimize')");
  }
  if (!st) {
    std::fputs(fmt::format("[index] fts optimize failed: {}\n", st.error().text()).c_str(), stderr);
    return;
  }
  append_app_log("perf", fmt::format("fts_optimize_ms={}", elapsed_ms(started)));
}

}  // namespace

bool folder_extracts_text(const std::string& folder_path) {
  return !is_network_path(folder_path) && !is_drive_root(folder_path);
}

std::vector<std::string> nested_folder_paths(db::Db& db, std::int64_t folder_id) {
  std::vector<std::string> out;
  for (auto& [path, id] : names::nested_folders(db, folder_id)) out.push_back(std::move(path));
  return out;
}

void filter_entries(std::vector<WalkEntry>& entries, const std::vector<std::string>& nested, const std::string& root) {
  if (!nested.empty()) {
    std::erase_if(entries, [&](const WalkEntry& e) {
      return std::any_of(nested.begin(), nested.end(),
                         [&](const std::string& n) { return paths::path_is_within_exactly(e.db_path, n); });
    });
  }
  const auto rules = excludes::current_excludes();
  if (rules->folders.empty() && rules->patterns.empty()) return;
  std::erase_if(entries, [&](const WalkEntry& e) { return excludes::is_excluded(*rules, root, e.db_path); });
}

// The "error" text of a job's final event: the first failed write, then the folders that
// could not be read (their number and the first of them).
std::string job_error_text(const Collected& collected, const std::string& write_error) {
  std::string out = write_error;
  if (collected.unreadable == 0) return out;
  if (!out.empty()) out += " · ";
  out += fmt::format(
      fmt::runtime(pick_text("읽을 수 없는 폴더 {}개 (처음: {})", "{} folder(s) could not be read (first: {})",
                             "読み取れないフォルダー {} 件 (最初: {})")),
      collected.unreadable, collected.first_unreadable);
  if (collected.not_answering > 0 && collected.first_not_answering != collected.first_unreadable) {
    out += " · " + collected.first_not_answering;
  }
  return out;
}

void sort_newest_first(std::vector<WalkEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const WalkEntry& a, const WalkEntry& b) { return a.mtime > b.mtime; });
}

std::uint64_t prune_missing(db::Db& db, const db::DocStamps& stamps, const std::vector<WalkEntry>& entries,
                            const std::string& folder_path) {
  if (stamps.empty()) return 0;
  if (bounded_io::folder_status(folder_path) != 0) return 0;
  std::unordered_set<std::string_view> seen;
  seen.reserve(entries.size());
  for (const auto& e : entries) seen.insert(e.db_path);
  std::vector<std::string> gone;
  for (const auto& [path, stamp] : stamps) {
    if (!seen.contains(path)) gone.push_back(path);
  }
  if (gone.empty()) return 0;
  auto removed = db::delete_document_by_path(db, gone);
  return removed ? *removed : 0;
}

IndexCounts index_folder(const std::shared_ptr<db::Db>& db, std::int64_t folder_id, const std::string& path,
                         const std::shared_ptr<ShellServices>& shell, bool force) {
  const Steady started = clock().steady_now();
  ShellServices* sh = shell.get();
  const IndexCounts zero;
  emit_indexing_progress(sh, event(folder_id, IndexPhase::Collecting, std::nullopt, zero, "", false));

  const bool is_network = is_network_path(path);
  const bool drive_root = is_drive_root(path);
  if (drive_root && !is_network && volumes::is_scannable_volume(path)) {
    // A drive root gets a name store of its whole volume; the content road below is its fallback.
    if (auto counts = run_disk_road(db, folder_id, path, shell, started)) return *counts;
  }
  const bool extract = !is_network && !drive_root;

  const db::DocStamps stamps = stored_stamps(*db, folder_id);
  const std::size_t rows = stamps.size();

  // A network folder's NAS cache file stands in for its walk when it is usable. A local
  // folder's is never read: whoever can drop a file into it must not decide what its index holds.
  std::optional<FolderCacheListing> cache;
  if (is_network) {
    // A share that does not answer is not read here (its cache file would hold this thread):
    // the walk below gives up on it within its bound and says why.
    if (bounded_io::folder_status(path) != bounded_io::NO_ANSWER) cache = load_folder_cache(path);
    emit_folder_cache_status(sh, folder_id, cache.has_value(), cache ? cache->entries.size() : 0,
                             cache ? cache->generated_at : 0);
  }
  if (cache && cache_unchanged(*db, folder_id, *cache)) return skip_unchanged_cache(sh, folder_id, *cache, started);

  Collected collected;
  if (cache) {
    collected = collect_cache(sh, folder_id, std::move(cache->entries));
  } else {
    auto walk = std::make_shared<WalkProgress>();
    auto ticker = start_progress_ticker(shell, folder_id, walk);
    CollectOptions opts;
    opts.add_dirs = !is_network;
    opts.cancellable = true;
    opts.progress = walk.get();
    collected = collect_walk(path, opts);
    ticker->stop();
  }
  std::vector<WalkEntry> entries = std::move(collected.entries);
  bool prune_allowed = collected.complete;
  const bool walk_cancelled = collected.cancelled;

  filter_entries(entries, nested_folder_paths(*db, folder_id), path);
  const std::size_t n = entries.size();
  if (cache) prune_allowed = cache_allows_pruning(*cache, n, rows, force);
  sort_newest_first(entries);
  emit_indexing_progress(sh, event(folder_id, IndexPhase::Indexing, n, zero, "", false));

  BulkMode bulk(*db, rows, n);
  PipelineInput in;
  in.db = db;
  in.shell = sh;
  in.folder_id = folder_id;
  in.entries = &entries;
  in.stamps = &stamps;
  in.extract = extract;
  in.force = force;
  in.batch_limit = is_network ? NETWORK_BATCH_LIMIT : LOCAL_BATCH_LIMIT;
  const auto shares = extract ? bounded_io::StallableMounts::for_walk(path) : bounded_io::StallableMounts{};
  in.shares = &shares;
  PipelineResult result = run_batch_pipeline(in);
  // Folders that could not be read are the job's errors too: the index lacks what is in them.
  result.counts.errors += collected.unreadable;
  const IndexCounts& counts = result.counts;

  // A cancel seen by the walk ends the job as cancelled too, even when it left no batch.
  if (result.cancelled || walk_cancelled) {
    emit_indexing_progress(sh, event(folder_id, IndexPhase::Done, n, counts, cancelled_text(), true));
    summary_line(folder_id, counts, started);
    bulk.finish();
    return counts;
  }

  bulk.finish();
  if (prune_allowed) {
    const std::uint64_t pruned = prune_missing(*db, stamps, entries, path);
    if (pruned != 0) std::fputs(fmt::format("[index] folder_id={} pruned={}\n", folder_id, pruned).c_str(), stderr);
  }
  if (cache && cache->generated_at != 0) {
    (void)db::set_last_cache_ts(*db, folder_id, static_cast<std::int64_t>(cache->generated_at));
  }
  IndexProgress done = event(folder_id, IndexPhase::Done, n, counts, "", true);
  done.error = job_error_text(collected, result.first_error);
  emit_indexing_progress(sh, done);
  summary_line(folder_id, counts, started, collected.links);
  append_app_log("perf", fmt::format("index_took_ms={} index_scanned={} index_indexed={} index_network={}",
                                     elapsed_ms(started), counts.scanned, counts.indexed, is_network ? 1 : 0));
  if (counts.indexed >= FTS_OPTIMIZE_ROWS) optimize_fts(*db);
  return counts;
}

}  // namespace sorvik::indexer
