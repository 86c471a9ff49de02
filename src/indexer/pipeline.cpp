// The batch pipeline: cutting, the unchanged test, parallel preparation, one insert thread at
// a time, and the per-batch accounting and progress event.
#include "indexer/pipeline.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/language.h"
#include "core/process.h"
#include "indexer/job_slot.h"
#include "indexer/parse_pool.h"
#include "names/edit.h"
#include "paths/paths.h"
#include "platform/bounded_io/bounded_io.h"

namespace sorvik::indexer {

namespace {

struct PendingInsert {
  std::size_t last_entry = 0;  // index of the batch's last entry
  std::uint64_t entries = 0;
  std::uint64_t records = 0;
  std::uint64_t left = 0;        // entries left on a share that did not answer (errors, not skipped)
  std::uint64_t text_bytes = 0;  // held by the records until the insert thread ends
  std::future<std::uint64_t> written;
};

std::uint64_t text_bytes(const std::vector<db::DocEntry>& records) {
  std::uint64_t n = 0;
  for (const auto& r : records) n += r.content.size() + r.title.size() + r.path.size();
  return n;
}

// The first failure of a job's batches (a write, a share that did not answer); the insert
// threads note theirs under the lock.
class FirstFailure {
 public:
  void note(std::string why) {
    std::lock_guard lock(mu_);
    if (first_.empty()) first_ = std::move(why);
  }
  std::string get() const {
    std::lock_guard lock(mu_);
    return first_;
  }

 private:
  mutable std::mutex mu_;  // guards first_
  std::string first_;
};

bool unchanged(const WalkEntry& e, const db::DocStamps& stamps) {
  auto it = stamps.find(e.db_path);
  if (it == stamps.end()) return false;
  return it->second.first == e.mtime && it->second.second == static_cast<std::int64_t>(e.size);
}

// Waits for the insert thread (its exception continues here), adds to the totals and reports.
void join_insert_batch(std::optional<PendingInsert>& pending, IndexCounts& totals, const PipelineInput& in) {
  if (!pending) return;
  PendingInsert p = std::move(*pending);
  pending.reset();
  const std::uint64_t w = p.written.get();
  totals.scanned += p.entries;
  totals.indexed += w;
  totals.skipped += p.entries - p.records - p.left;
  totals.errors += p.left;
  if (p.records >= w) totals.errors += p.records - w;
  IndexProgress ev;
  ev.folder_id = in.folder_id;
  ev.phase = IndexPhase::Indexing;
  ev.total = in.entries->size();
  ev.scanned = totals.scanned;
  ev.indexed = totals.indexed;
  ev.skipped = totals.skipped;
  ev.errors = totals.errors;
  ev.current = p.entries ? (*in.entries)[p.last_entry].db_path : std::string();
  emit_indexing_progress(in.shell, ev);
}

// The batch's records; `left` counts the entries left as they are on a share that did not answer
// (its first one's reason goes to `failure`).
std::vector<db::DocEntry> prepare_batch(const PipelineInput& in, const std::vector<std::size_t>& selected,
                                        std::uint64_t& left, FirstFailure& failure) {
  std::vector<std::optional<db::DocEntry>> prepared(selected.size());
  const auto silent = in.extract ? silent_shares(in.shares) : std::vector<std::string>{};
  std::atomic<std::uint64_t> on_silent{0};
  // How many documents are parsed at once, and how far each may grow, is the extraction
  // memory budget's business (extract/memory_budget.h), not the file sizes'.
  parse_pool_for(selected.size(), [&](std::size_t i) {
    const WalkEntry& e = (*in.entries)[selected[i]];
    if (on_silent_share(e.fs_path.native(), silent)) {
      on_silent.fetch_add(1);
      return;
    }
    prepared[i] = prepare_doc_entry(e, in.extract, /*allow_dot_names=*/false, in.stamps, &INDEX_JOB_CANCEL);
  });
  left = on_silent.load();
  if (left > 0) failure.note(bounded_io::no_answer_error(silent.front()).text());
  std::vector<db::DocEntry> records;
  records.reserve(prepared.size());
  for (auto& r : prepared) {
    if (r) records.push_back(std::move(*r));
  }
  return records;
}

}  // namespace

std::vector<std::string> silent_shares(const bounded_io::StallableMounts* shares) {
  std::vector<std::string> out;
  if (!shares) return out;
  for (const auto& point : shares->points()) {
    if (!bounded_io::answers_now(point)) out.push_back(point);
  }
  return out;
}

bool on_silent_share(std::string_view fs_path, const std::vector<std::string>& silent) {
  return std::any_of(silent.begin(), silent.end(),
                     [&](const std::string& p) { return paths::path_is_within_exactly(fs_path, p); });
}

std::size_t cut_batch(std::span<const std::uint64_t> weights, std::size_t limit) {
  if (weights.empty()) return 0;
  std::uint64_t sum = weights[0];
  std::size_t taken = 1;
  while (taken < weights.size() && taken < limit) {
    const std::uint64_t w = weights[taken];
    if (sum + w > BATCH_WEIGHT_LIMIT) break;
    sum += w;
    ++taken;
  }
  return taken;
}

std::string write_failure_text(const AppError& e) {
  constexpr int kSqliteFull = 13;
  if ((e.sqlite_code() & 0xff) == kSqliteFull) {
    return fmt::format(
        "{} ({})",
        pick_text("Sorvik 데이터가 있는 디스크가 가득 찼습니다 — 공간을 비운 뒤 다시 색인하세요",
                  "The disk that holds Sorvik's data is full — free some space, then re-index",
                  "Sorvik のデータがあるディスクがいっぱいです。空き容量を作ってから再インデックスしてください"),
        e.detail());
  }
  return e.text();
}

std::uint64_t insert_batch(db::Db& db, std::int64_t folder_id, std::span<const db::DocEntry> records,
                           std::string* why) {
  auto written = names::upsert_documents(db, folder_id, records);
  if (written) return *written;
  std::fputs(fmt::format("batch insert error: {}\n", written.error().text()).c_str(), stderr);
  if (why) *why = write_failure_text(written.error());
  return 0;
}

PipelineResult run_batch_pipeline(const PipelineInput& in) {
  const auto& entries = *in.entries;
  const bool compare = !in.force && !in.stamps->empty();
  std::vector<std::uint64_t> weights(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) weights[i] = extraction_weight(entries[i], in.extract);

  PipelineResult result;
  auto failure = std::make_shared<FirstFailure>();
  std::optional<PendingInsert> pending;
  std::size_t start = 0;
  while (start < entries.size()) {
    const std::size_t len =
        cut_batch(std::span<const std::uint64_t>(weights).subspan(start), in.batch_limit);
    if (cancel_requested()) {
      result.cancelled = true;
      break;
    }
    std::vector<std::size_t> selected;
    selected.reserve(len);
    for (std::size_t i = start; i < start + len; ++i) {
      if (!compare || !unchanged(entries[i], *in.stamps)) selected.push_back(i);
    }
    // Bytes in flight: the texts still waiting in the insert thread plus what this batch may
    // extract. Past the limit the batch waits for that insert instead of overlapping it.
    std::uint64_t batch_weight = 0;
    for (const std::size_t i : selected) batch_weight += weights[i];
    if (pending && pending->text_bytes + batch_weight > PIPELINE_BYTES_IN_FLIGHT) {
      join_insert_batch(pending, result.counts, in);
    }
    std::uint64_t left = 0;
    auto records = std::make_shared<std::vector<db::DocEntry>>(prepare_batch(in, selected, left, *failure));
    join_insert_batch(pending, result.counts, in);
    // A cancel during preparation cuts extraction short: the batch is not written, and its
    // entries are neither indexed nor skipped. The counts say what was written.
    if (cancel_requested()) {
      result.cancelled = true;
      break;
    }

    PendingInsert next;
    next.last_entry = start + len - 1;
    next.entries = len;
    next.records = records->size();
    next.left = left;
    next.text_bytes = text_bytes(*records);
    next.written = std::async(std::launch::async, [db = in.db, folder = in.folder_id, records, failure] {
      std::string why;
      const std::uint64_t n = insert_batch(*db, folder, *records, &why);
      if (!why.empty()) failure->note(std::move(why));
      return n;
    });
    pending = std::move(next);
    start += len;
  }
  join_insert_batch(pending, result.counts, in);
  result.first_error = failure->get();
  return result;
}

}  // namespace sorvik::indexer
