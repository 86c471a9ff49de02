// The batch pipeline: cutting, the unchanged test, parallel preparation, one insert thread at
// a time, the heavy lane beside them, and the accounting and progress events.
#include "indexer/pipeline.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/language.h"
#include "core/process.h"
#include "indexer/job_slot.h"
#include "indexer/outside_deaths.h"
#include "indexer/parse_pool.h"
#include "names/edit.h"
#include "paths/paths.h"
#include "platform/bounded_io/bounded_io.h"
#include "walk/background.h"

namespace sorvik::indexer {

namespace {

struct PendingInsert {
  std::size_t last_entry = 0;  // index of the batch's last entry
  std::uint64_t entries = 0;
  std::uint64_t records = 0;
  std::uint64_t for_heavy_lane = 0;  // entries left for the heavy lane: neither written nor skipped here
  std::uint64_t left = 0;            // entries left on a share that did not answer (errors, not skipped)
  std::uint64_t failed = 0;          // records of documents that failed by themselves
  std::uint64_t text_bytes = 0;      // held by the records until the insert thread ends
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

// The job's running totals. The batches (from the job's thread) and the heavy lane (from its own)
// add to them, and each addition is reported as a "batch done" with the sums.
class JobTotals {
 public:
  explicit JobTotals(const PipelineInput& in) : in_(in) {}

  void add(const IndexCounts& more, const std::string& current) {
    std::lock_guard lock(mu_);
    counts_.scanned += more.scanned;
    counts_.indexed += more.indexed;
    counts_.skipped += more.skipped;
    counts_.errors += more.errors;
    counts_.failed_documents += more.failed_documents;
    IndexProgress ev;
    ev.folder_id = in_.folder_id;
    ev.phase = IndexPhase::Indexing;
    ev.total = in_.entries->size();
    ev.scanned = counts_.scanned;
    ev.indexed = counts_.indexed;
    ev.skipped = counts_.skipped;
    ev.errors = counts_.errors;
    ev.current = current;
    emit_indexing_progress(in_.shell, ev);
  }
  IndexCounts get() const {
    std::lock_guard lock(mu_);
    return counts_;
  }

 private:
  const PipelineInput& in_;
  mutable std::mutex mu_;  // guards counts_; held while reporting, so the reports keep their order
  IndexCounts counts_;
};

// What writing `records` rows adds to the totals: the rows written are indexed; rows not written
// are errors, and once written so are the documents that failed by themselves (stored without
// text).
IndexCounts written_counts(std::uint64_t records, std::uint64_t failed, std::uint64_t written) {
  IndexCounts c;
  c.indexed = written;
  if (records > written) {
    c.errors = records - written;
  } else {
    c.errors = failed;
    c.failed_documents = failed;
  }
  return c;
}

bool unchanged(const WalkEntry& e, const db::DocStamps& stamps) {
  auto it = stamps.find(e.db_path);
  if (it == stamps.end()) return false;
  return it->second.first == e.mtime && it->second.second == static_cast<std::int64_t>(e.size);
}

// Waits for the insert thread (its exception continues here), adds to the totals and reports.
void join_insert_batch(std::optional<PendingInsert>& pending, JobTotals& totals, const PipelineInput& in) {
  if (!pending) return;
  PendingInsert p = std::move(*pending);
  pending.reset();
  IndexCounts c = written_counts(p.records, p.failed, p.written.get());
  c.scanned = p.entries;
  c.skipped = p.entries - p.records - p.for_heavy_lane - p.left;
  c.errors += p.left;
  totals.add(c, p.entries ? (*in.entries)[p.last_entry].db_path : std::string());
}

struct PreparedBatch {
  std::vector<db::DocEntry> records;
  std::vector<std::size_t> for_heavy_lane;  // entry indexes
  std::uint64_t failed = 0;
  std::uint64_t left = 0;  // entries left as they are on a share that did not answer
};

// The reason a file left on a share that does not answer gives: the share as the walk spells it
// (one mounted in the folder), else the file itself (the folder's own root is on the share).
std::string no_answer_reason(const PipelineInput& in, const WalkEntry& e) {
  if (in.shares) {
    for (const auto& point : in.shares->points()) {
      if (paths::path_is_within_exactly(e.fs_path.native(), point)) return bounded_io::no_answer_error(point).text();
    }
  }
  return bounded_io::no_answer_error(e.fs_path.native()).text();
}

// The batch's records; entries on a share that does not answer are left as they are (the first
// one's reason goes to `failure`), whether the share was silent before the batch or stopped
// answering while a worker read one of its files (the worker pool then leaves the rest of that
// share's files at once). A document that needs more than the ordinary grant goes to
// `to_heavy_lane` as soon as its first run says so, not when the batch's slowest one is done.
PreparedBatch prepare_batch(const PipelineInput& in, const std::vector<std::size_t>& selected, FirstFailure& failure,
                            OutsideDeathRecord* outside_deaths, const std::function<void(std::size_t)>& to_heavy_lane) {
  std::vector<PreparedEntry> prepared(selected.size());
  const auto silent = in.extract ? silent_shares(in.shares) : std::vector<std::string>{};
  // How many documents are parsed at once, and how far each may grow, is the extraction
  // memory budget's business (extract/memory_budget.h), not the file sizes'.
  PrepareOptions options;
  options.stored = in.stamps;
  options.cancel = &INDEX_JOB_CANCEL;
  options.heavy_later = true;
  options.outside_deaths = outside_deaths;
  parse_pool_for(selected.size(), [&](std::size_t i) {
    const WalkEntry& e = (*in.entries)[selected[i]];
    if (on_silent_share(e.fs_path.native(), silent)) {
      prepared[i].no_answer = true;
      return;
    }
    prepared[i] = prepare_entry(e, in.extract, /*allow_dot_names=*/false, options);
    if (prepared[i].needs_more) to_heavy_lane(selected[i]);
  });
  PreparedBatch out;
  out.records.reserve(prepared.size());
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    if (prepared[i].no_answer && out.left++ == 0) failure.note(no_answer_reason(in, (*in.entries)[selected[i]]));
    if (prepared[i].needs_more) out.for_heavy_lane.push_back(selected[i]);
    if (!prepared[i].row) continue;
    out.records.push_back(std::move(*prepared[i].row));
    if (prepared[i].failed) ++out.failed;
  }
  return out;
}

// Documents that need more than the ordinary grant, run again one at a time with the largest on
// a thread of their own while the batches go on, each written as soon as it is done: the rest of
// their batch is written, and searchable, without waiting for them.
class HeavyLane {
 public:
  HeavyLane(const PipelineInput& in, JobTotals& totals, FirstFailure& failure, OutsideDeathRecord* outside_deaths)
      : in_(in), totals_(totals), failure_(failure), outside_deaths_(outside_deaths) {}
  HeavyLane(const HeavyLane&) = delete;
  HeavyLane& operator=(const HeavyLane&) = delete;
  // Leaving by an exception: the documents not begun are dropped, the one running is waited for.
  ~HeavyLane() {
    {
      std::lock_guard lock(mu_);
      queue_.clear();
    }
    close_and_join();
  }

  // From any thread.
  void add(std::size_t entry) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(entry);
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_one();
  }

  // Waits until every document added is done. False when a cancel left some of them unwritten.
  // An exception of the lane continues here.
  bool finish() {
    close_and_join();
    std::lock_guard lock(mu_);
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    return !cut_short_;
  }

 private:
  void close_and_join() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  void run() {
    walk::set_thread_name("qx-heavy");
    walk::enter_background_mode();
    for (;;) {
      std::size_t i = 0;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [this] { return !queue_.empty() || closing_; });
        if (queue_.empty()) return;
        i = queue_.front();
        queue_.pop_front();
      }
      try {
        if (!run_one((*in_.entries)[i])) {
          std::lock_guard lock(mu_);
          cut_short_ = true;
          queue_.clear();  // a cancel: the rest is not begun
        }
      } catch (...) {
        std::lock_guard lock(mu_);
        if (!error_) error_ = std::current_exception();
        queue_.clear();
      }
    }
  }

  // One document with the largest grant, written alone. False when a cancel came first: like a
  // cancelled batch, it is then neither written nor counted.
  bool run_one(const WalkEntry& entry) {
    if (cancel_requested()) return false;
    PrepareOptions options;
    options.stored = in_.stamps;
    options.cancel = &INDEX_JOB_CANCEL;
    options.heavy = true;
    options.outside_deaths = outside_deaths_;
    PreparedEntry prepared = prepare_entry(entry, in_.extract, /*allow_dot_names=*/false, options);
    if (cancel_requested()) return false;
    if (prepared.no_answer) {  // its stored row and text stay; the share's silence is an error
      failure_.note(no_answer_reason(in_, entry));
      IndexCounts left;
      left.errors = 1;
      totals_.add(left, entry.db_path);
      return true;
    }
    if (!prepared.row) {  // its stored row and text stay, to be tried again on the next run
      IndexCounts kept;
      kept.skipped = 1;
      totals_.add(kept, entry.db_path);
      return true;
    }
    std::string why;
    const std::uint64_t w =
        insert_batch(*in_.db, in_.folder_id, std::span<const db::DocEntry>(&*prepared.row, 1), &why);
    if (!why.empty()) failure_.note(std::move(why));
    totals_.add(written_counts(1, prepared.failed ? 1 : 0, w), entry.db_path);
    return true;
  }

  const PipelineInput& in_;
  JobTotals& totals_;
  FirstFailure& failure_;
  OutsideDeathRecord* outside_deaths_;
  std::mutex mu_;  // guards queue_, closing_, cut_short_ and error_
  std::condition_variable wake_;
  std::deque<std::size_t> queue_;  // entry indexes not begun
  bool closing_ = false;
  bool cut_short_ = false;
  std::exception_ptr error_;
  std::thread thread_;  // started with the first document
};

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
  JobTotals totals(in);
  std::optional<OutsideDeathRecord> outside_deaths;
  if (in.extract && in.db) outside_deaths.emplace(*in.db, in.folder_id);
  OutsideDeathRecord* deaths = outside_deaths ? &*outside_deaths : nullptr;
  HeavyLane heavy_lane(in, totals, *failure, deaths);
  std::optional<PendingInsert> pending;
  std::size_t start = 0;
  while (start < entries.size()) {
    const std::size_t len = cut_batch(std::span<const std::uint64_t>(weights).subspan(start), in.batch_limit);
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
      join_insert_batch(pending, totals, in);
    }
    PreparedBatch prepared = prepare_batch(in, selected, *failure, deaths, [&](std::size_t i) { heavy_lane.add(i); });
    auto records = std::make_shared<std::vector<db::DocEntry>>(std::move(prepared.records));
    join_insert_batch(pending, totals, in);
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
    next.for_heavy_lane = prepared.for_heavy_lane.size();
    next.failed = prepared.failed;
    next.left = prepared.left;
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
  join_insert_batch(pending, totals, in);
  // The job ends once the heavy lane has written the last document left for it.
  if (!heavy_lane.finish()) result.cancelled = true;
  result.counts = totals.get();
  result.first_error = failure->get();
  return result;
}

}  // namespace sorvik::indexer
