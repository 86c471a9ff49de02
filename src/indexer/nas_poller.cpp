// The network-folder poller.
#include "indexer/nas_poller.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/log.h"
#include "db/db.h"
#include "db/documents.h"
#include "db/folders.h"
#include "indexer/doc_entry.h"
#include "indexer/index_folder.h"
#include "indexer/startup_job.h"
#include "names/registry.h"
#include "paths/paths.h"
#include "platform/bounded_io/bounded_io.h"
#include "platform/bounded_io/listing.h"
#include "platform/mounts/network_path.h"
#include "walk/filter.h"
#include "watcher/events.h"

namespace sorvik::indexer {

namespace {

void line(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fputc('\n', stderr);
}

// What the walk of one folder found.
struct WalkResult {
  std::vector<db::DocEntry> pending;    // new and changed files, in the walk's order
  std::unordered_set<std::string> seen;  // every file and folder met
  bool errors = false;
  bool met_anything = false;  // something below the root was listed
  std::optional<std::string> no_answer;  // why the share (or a folder of it) was given up
};

WalkResult walk_and_compare(walk::Walk& walker, const db::DocStamps& stamps) {
  WalkResult out;
  out.seen.reserve(stamps.size());
  std::vector<walk::DirEntry> items;
  while (walker.next_batch(items, 256) > 0) {
    for (auto& item : items) {
      if (item.error) {
        out.errors = true;
        if (item.no_answer && !out.no_answer) out.no_answer = *item.error;
        continue;
      }
      if (item.depth > 0) out.met_anything = true;
      if (item.is_symlink) continue;  // neither written nor kept
      if (item.is_dir) {
        out.seen.insert(paths::db_form(item.path));
        continue;
      }
      if (!item.meta) {
        out.errors = true;
        continue;
      }
      WalkEntry entry = filetime_to_unix(item.path, *item.meta);
      out.seen.insert(entry.db_path);
      const auto it = stamps.find(entry.db_path);
      if (it != stamps.end() && it->second.first == entry.mtime &&
          it->second.second == static_cast<std::int64_t>(entry.size)) {
        continue;  // unchanged; a new creation time alone is no change
      }
      // The row the indexing job would write, without text (the poller reads no file): the
      // same title, lower-cased extension and names left out.
      if (auto doc = prepare_doc_entry(entry, /*extract=*/false, /*allow_dot_names=*/false)) {
        out.pending.push_back(std::move(*doc));
      }
    }
    items.clear();
  }
  return out;
}

// What writing one folder's pending files did.
struct WriteResult {
  std::uint64_t added = 0;
  std::uint64_t elsewhere = 0;      // paths stored under another registered folder
  bool left_for_reindex = false;
};

enum class Stored { None, Plain, WithText, OtherFolder };

// The stored row of a path: which folder holds it and whether it has text.
Result<std::pair<Stored, std::int64_t>> stored_row(db::Connection& w, const std::string& path,
                                                   std::int64_t folder_id) {
  auto s = w.cached("SELECT id, folder_id, has_content FROM documents WHERE path = ?1");
  if (!s) return fail(s.error());
  s->bind(1, path);
  auto row = s->step();
  if (!row) return fail(row.error());
  if (!*row) return std::pair{Stored::None, std::int64_t{0}};
  const std::int64_t id = s->column_int(0);
  if (s->column_int(1) != folder_id) return std::pair{Stored::OtherFolder, id};
  return std::pair{s->column_int(2) != 0 ? Stored::WithText : Stored::Plain, id};
}

Status update_row(db::Connection& w, std::int64_t id, const db::DocEntry& e, std::int64_t now) {
  auto u1 = w.cached("UPDATE documents SET mtime = ?1, size = ?2, ext = ?3, indexed_at = ?4 WHERE id = ?5");
  if (!u1) return fail(u1.error());
  u1->bind(1, e.mtime).bind(2, e.size).bind(3, e.ext).bind(4, now).bind(5, id);
  if (auto st = u1->run(); !st) return st;
  auto u2 = w.cached("UPDATE doc_fts SET title = ?1, title_ng = name_ngrams(?1) WHERE rowid = ?2");
  if (!u2) return fail(u2.error());
  u2->bind(1, e.title).bind(2, id);
  return u2->run();
}

Status insert_row(db::Connection& w, std::int64_t folder_id, const db::DocEntry& e, std::int64_t now) {
  auto i1 = w.cached(
      "INSERT INTO documents(path, folder_id, ext, mtime, ctime, size, indexed_at, has_content, name)\n"
      "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, file_name(?1))\n"
      "                 RETURNING id");
  if (!i1) return fail(i1.error());
  i1->bind(1, e.path).bind(2, folder_id).bind(3, e.ext).bind(4, e.mtime).bind(5, e.ctime).bind(6, e.size);
  i1->bind(7, now);
  auto row = i1->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(AppError::db("query returned no rows"));
  const std::int64_t id = i1->column_int(0);
  i1->reset();
  auto i2 = w.cached(
      "INSERT OR REPLACE INTO doc_fts(rowid, title, content, title_ng, content_ng)\n"
      "                 VALUES(?1, ?2, '', name_ngrams(?2), '')");
  if (!i2) return fail(i2.error());
  i2->bind(1, id).bind(2, e.title);
  return i2->run();
}

// Writes the folder's new and changed files in one transaction. A path another registered
// folder holds is left to that folder, and a changed file whose row holds text is left for
// the next indexing job (which can renew its text), instead of failing the whole batch or
// giving the row stamps that would make that job skip it.
Result<WriteResult> write_pending(db::Db& db, std::int64_t folder_id, const std::vector<db::DocEntry>& pending,
                                  std::int64_t now) {
  WriteResult out;
  auto w = db.writer();
  auto tx = db::Transaction::begin(*w);
  if (!tx) return fail(tx.error());
  for (const auto& e : pending) {
    auto stored = stored_row(*w, e.path, folder_id);
    if (!stored) return fail(stored.error());
    const auto [kind, id] = *stored;
    if (kind == Stored::OtherFolder) {
      ++out.elsewhere;
      continue;
    }
    if (kind == Stored::WithText) {
      out.left_for_reindex = true;
      continue;
    }
    const Status st = kind == Stored::Plain ? update_row(*w, id, e, now) : insert_row(*w, folder_id, e, now);
    if (!st) return fail(st.error());
    ++out.added;
  }
  if (auto st = tx->commit(); !st) return fail(st.error());
  return out;
}

std::uint64_t delete_unseen(db::Db& db, const db::DocStamps& stamps, const std::unordered_set<std::string>& seen) {
  std::vector<std::string> gone;
  for (const auto& [path, stamp] : stamps) {
    if (!seen.contains(path)) gone.push_back(path);
  }
  auto removed = db::delete_document_by_path(db, gone);
  return removed ? *removed : 0;
}

// Polls what one walk meets of a registered folder against `stamps`, the stored rows in the
// walk's reach: new and changed files written, rows the walk no longer met removed.
PollCounts poll_walk(db::Db& db, ShellServices* shell, std::int64_t folder_id, walk::Walk& walker,
                     const db::DocStamps& stamps, std::int64_t now) {
  PollCounts counts;
  const WalkResult walked = walk_and_compare(walker, stamps);
  counts.walk_errors = walked.errors;

  if (!walked.pending.empty()) {
    auto written = write_pending(db, folder_id, walked.pending, now);
    if (!written) {
      line(fmt::format("[nas_poller] folder_id={} upsert failed: {}", folder_id, written.error().text()));
    } else {
      counts.added = written->added;
      counts.left_for_reindex = written->left_for_reindex;
      if (written->elsewhere > 0) {
        line(fmt::format("[nas_poller] folder_id={} {} paths left to the folder that holds them", folder_id,
                         written->elsewhere));
      }
    }
  }
  if (counts.left_for_reindex) (void)db::set_needs_reindex(db, folder_id, true);

  if (walked.no_answer) {
    counts.no_answer = true;
    line(fmt::format("[nas_poller] folder_id={} {} — passed, its rows kept (delete phase skipped)", folder_id,
                     *walked.no_answer));
  } else if (walked.errors) {
    line(fmt::format("[nas_poller] folder_id={} walk had errors — delete phase skipped", folder_id));
  } else if (!walked.met_anything && !stamps.empty()) {
    // A share that lists as empty (a dropped connection, an unmounted share's bare mount point)
    // is not taken as the end of every file in it.
    line(fmt::format("[nas_poller] folder_id={} listed empty — delete phase skipped", folder_id));
  } else {
    counts.removed = delete_unseen(db, stamps, walked.seen);
  }

  if (counts.added > 0 || counts.removed > 0) {
    watcher::emit_watcher_change(shell, folder_id, counts.added, counts.removed);
    line(fmt::format("[nas_poller] folder_id={} added={} removed={}", folder_id, counts.added, counts.removed));
  }
  return counts;
}

// The stored rows of the folder that lie below `top` (the mount point of a share inside it).
db::DocStamps stamps_below(const db::DocStamps& all, const std::string& top) {
  const std::string key = paths::db_form(top);
  db::DocStamps out;
  for (const auto& [path, stamp] : all) {
    if (path != key && paths::path_is_within_exactly(path, key)) out.emplace(path, stamp);
  }
  return out;
}

// The shares mounted inside a registered local folder that its walk reaches: the mount points
// below it of mounts that may stall, outside its nested registered folders, in no folder its walk
// filter leaves out, and not inside another such share (whose walk meets them).
std::vector<std::string> shares_reached(const walk::WalkFilter& filter, const std::vector<std::string>& nested) {
  const auto points = bounded_io::StallableMounts::for_walk(filter.root).points();
  std::vector<std::string> out;
  for (const auto& point : points) {
    const auto within = [&](const std::string& other) { return paths::path_is_within_exactly(point, other); };
    if (std::any_of(nested.begin(), nested.end(), within)) continue;
    if (std::any_of(points.begin(), points.end(), [&](const std::string& p) { return p != point && within(p); })) {
      continue;
    }
    if (walk::walk_reaches(filter, point)) out.push_back(point);
  }
  return out;
}

// A registered folder whose own walk lists the share at `point` (a local folder's walk does not
// enter it; its watcher leaves it alone): the share is polled as a network folder is, by name and
// metadata, with the folder's own walk filter, and only its rows are compared.
void poll_share_inside(db::Db& db, ShellServices* shell, const db::FolderRow& row, const walk::WalkFilter& filter,
                       const std::string& point) {
  const int status = bounded_io::folder_status(point);
  if (status == bounded_io::NO_ANSWER) {
    line(fmt::format("[nas_poller] folder_id={} {} — passed, its rows kept", row.id,
                     bounded_io::no_answer_error(point).text()));
    return;
  }
  if (status != 0) return;  // unmounted meanwhile, say: its folder's next job sees it
  const auto all = db::folder_document_stamps(db, row.id).value_or(db::DocStamps{});
  const db::DocStamps stamps = stamps_below(all, point);
  auto walker = walk::walk_folder_part(filter, point);
  const PollCounts counts = poll_walk(db, shell, row.id, *walker, stamps, now_unix());
  // The rows written hold no text, and their stamps make the next job take them as unchanged:
  // only a re-index gives them their text, so the folder says it needs one.
  if (counts.added > 0 && folder_extracts_text(row.path)) (void)db::set_needs_reindex(db, row.id, true);
}

// The shares inside a registered local folder (its own rows are its watcher's): false when it
// holds none that its walk reaches.
bool poll_shares_inside(db::Db& db, ShellServices* shell, const db::FolderRow& row) {
  if (is_drive_root(row.path) || bounded_io::folder_status(row.path) != 0) return false;
  const walk::WalkFilter filter = walk::content_walk_filter(row.path, names::include_all_applies(row.path));
  const auto shares = shares_reached(filter, nested_folder_paths(db, row.id));
  for (const auto& point : shares) poll_share_inside(db, shell, row, filter, point);
  return !shares.empty();
}

}  // namespace

PollCounts poll_network_folder(db::Db& db, ShellServices* shell, std::int64_t folder_id, const std::string& path,
                               std::int64_t now) {
  const db::DocStamps stamps = db::folder_document_stamps(db, folder_id).value_or(db::DocStamps{});
  auto walker = walk::walk_network_folder(path, nested_folder_paths(db, folder_id));
  return poll_walk(db, shell, folder_id, *walker, stamps, now);
}

std::size_t poll_cycle(db::Db& db, ShellServices* shell) {
  const auto started = clock().steady_now();
  auto rows = db::query_folders(db);
  if (!rows) {
    line(fmt::format("[nas_poller] poll failed: {}", rows.error().text()));
    return 0;
  }
  std::size_t polled = 0;
  for (const auto& row : *rows) {
    if (!bounded_io::polled_not_watched(row.path)) {
      // Local: its watcher keeps it current, but for the shares mounted inside it.
      if (poll_shares_inside(db, shell, row)) ++polled;
      continue;
    }
    // The folder check is a bounded call: a share that does not answer is passed, with a line
    // that says so, and the next folder is polled.
    const int status = bounded_io::folder_status(row.path);
    if (status == bounded_io::NO_ANSWER) {
      line(fmt::format("[nas_poller] folder_id={} {} — passed, its rows kept", row.id,
                       bounded_io::no_answer_error(row.path).text()));
      continue;
    }
    if (status != 0) continue;  // unreachable (not mounted now, say): passed silently
    ++polled;
    (void)poll_network_folder(db, shell, row.id, row.path, now_unix());
  }
  if (polled > 0) append_app_log("perf", fmt::format("nas_poll_ms={} nas_poll_folders={}", elapsed_ms(started), polled));
  return polled;
}

PollSchedule poll_schedule() {
  PollSchedule schedule;
  const char* text = std::getenv(POLL_SECONDS_VARIABLE);
  if (text == nullptr || *text == '\0') return schedule;
  char* end = nullptr;
  const long seconds = std::strtol(text, &end, 10);
  if (*end != '\0' || seconds < 1 || seconds > 86'400) return schedule;
  schedule.first = schedule.interval = std::chrono::seconds(seconds);
  return schedule;
}

void nas_poller(const std::shared_ptr<db::Db>& db, std::shared_ptr<ShellServices> shell,
                const std::function<bool()>& should_stop) {
  const PollSchedule schedule = poll_schedule();
  clock().sleep_for(schedule.first);
  for (;;) {
    if (should_stop && should_stop()) return;
    try {
      (void)poll_cycle(*db, shell.get());
    } catch (...) {
      line("[nas_poller] poll panicked — 다음 주기에 계속");
    }
    clock().sleep_for(schedule.interval);
  }
}

}  // namespace sorvik::indexer
