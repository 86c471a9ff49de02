// The full-text rebuild of a database made by an earlier version, against the rebuild in one
// transaction that it replaced (the baseline, run on a copy of the same file in the same
// process). The collection is the generated one of doc_collection.h, written in the earlier
// full-text layout. While each rebuild runs, two probes stand for the rest of the program: a
// writer that stores one document every 20 ms (an indexing write) and a reader that lists the
// folders every 20 ms (the start-up folder set-up); their worst waits are what the rebuild costs
// them. Figures: the rebuild's wall time, its ratio to the baseline's, the probes' worst and
// 99th-percentile waits, the number of probe writes that got in while it ran, and the time of a
// count of a three-letter prefix in nearly every document on the index each rebuild leaves.
//
//   cmake --build build --target bench_fts_rebuild
//   ./build/bench/bench_fts_rebuild                              # 30,000 and 300,000 documents
//   ./build/bench/bench_fts_rebuild --benchmark_filter='docs:30000/'
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "db/db.h"
#include "db/documents.h"
#include "db/folders.h"
#include "db/migrate.h"
#include "db/schema.h"
#include "doc_collection.h"
#include "support/earlier_full_text.h"

namespace sorvik {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class TempFolder {
 public:
  TempFolder() {
    path_ = fs::temp_directory_path() / ("sorvik-bench-fts-rebuild-" + std::to_string(::getpid()));
    fs::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TempFolder& temp_folder() {
  static TempFolder folder;
  return folder;
}

// The earlier-layout file of `docs` documents, made once per size.
const fs::path& earlier_file(std::uint32_t docs) {
  static std::map<std::uint32_t, fs::path> made;
  auto& file = made[docs];
  if (!file.empty()) return file;
  file = temp_folder().path() / ("earlier-" + std::to_string(docs) + ".db");
  auto db = db::Db::open(file);
  if (!db) throw std::runtime_error(db.error().text());
  const auto folder = db::insert_folder(**db, "/data/");
  if (!folder) throw std::runtime_error(folder.error().text());
  {
    auto w = (*db)->writer();
    if (auto st = db::testing::make_earlier_full_text_table(*w); !st) throw std::runtime_error(st.error().text());
  }
  (void)bench::write_collection(**db, *folder, "/data/", docs);
  auto w = (*db)->writer();
  (void)w->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return file;
}

// A fresh copy of the earlier file to rebuild.
fs::path fresh_copy(std::uint32_t docs) {
  const fs::path copy = temp_folder().path() / "rebuilt.db";
  for (const char* side : {"", "-wal", "-shm"}) fs::remove(copy.string() + side);
  fs::copy_file(earlier_file(docs), copy);
  return copy;
}

// The rebuild as it was before: the new table filled, swapped in and optimized with the writer
// held throughout.
void rebuild_in_one_transaction(db::Db& db) {
  auto w = db.writer();
  const auto st =
      w->exec(fmt::format("BEGIN IMMEDIATE;"
                          "CREATE VIRTUAL TABLE doc_fts_rebuilt USING fts5(title, content, title_ng, content_ng, {});"
                          "INSERT INTO doc_fts_rebuilt(rowid, title, content, title_ng, content_ng) "
                          "SELECT rowid, title, content, title_ng, content_ng FROM doc_fts;"
                          "DROP TRIGGER IF EXISTS {};"
                          "DROP TABLE doc_fts;"
                          "ALTER TABLE doc_fts_rebuilt RENAME TO doc_fts;"
                          "{};"
                          "COMMIT;"
                          "INSERT INTO doc_fts(doc_fts) VALUES('optimize');",
                          db::DOC_FTS_OPTIONS, db::DOC_FTS_TRIGGER, db::DOC_FTS_TRIGGER_SQL));
  if (!st) throw std::runtime_error(st.error().text());
}

// Waits of one probe, in milliseconds.
struct Waits {
  std::vector<double> ms;
  double worst() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
  double p99() const {
    if (ms.empty()) return 0;
    auto sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
  }
};

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The two probes, run until `done`: one document stored every 20 ms, the folders listed every
// 20 ms.
void run_probes(db::Db& db, const std::atomic<bool>& done, Waits& writes, Waits& reads) {
  std::thread writer([&] {
    for (std::uint32_t n = 0; !done.load(); ++n) {
      const db::DocEntry e{
          "/data/probe/p" + std::to_string(n) + ".txt", "txt", "p.txt", "probe words", 1, 1, 11, true, false};
      const auto t = Clock::now();
      if (!db::write_document_batch(db, 1, std::vector{e})) throw std::runtime_error("probe write failed");
      writes.ms.push_back(ms_since(t));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  while (!done.load()) {
    const auto t = Clock::now();
    (void)db::query_folders(db);
    reads.ms.push_back(ms_since(t));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  writer.join();
}

double& baseline_seconds(std::uint32_t docs) {
  static std::map<std::uint32_t, double> seconds;
  return seconds[docs];
}

// state.range(0): documents; state.range(1): 0 = one transaction (baseline), 1 = in steps.
void BM_fts_rebuild(benchmark::State& state) {
  const auto docs = static_cast<std::uint32_t>(state.range(0));
  const bool in_steps = state.range(1) == 1;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path file = fresh_copy(docs);
    auto opened = db::Db::open(file);
    if (!opened) throw std::runtime_error(opened.error().text());
    auto db = *opened;
    Waits writes, reads;
    std::atomic<bool> done{false};
    state.ResumeTiming();
    const auto start = Clock::now();
    std::thread probes([&] { run_probes(*db, done, writes, reads); });
    if (in_steps) {
      db::resume_migrations(db);
    } else {
      rebuild_in_one_transaction(*db);
    }
    const double seconds = ms_since(start) / 1000;
    done.store(true);
    probes.join();
    state.PauseTiming();
    if (!in_steps) baseline_seconds(docs) = seconds;
    state.counters["rebuild_s"] = seconds;
    if (in_steps && baseline_seconds(docs) > 0) state.counters["x_baseline"] = seconds / baseline_seconds(docs);
    state.counters["write_wait_max_ms"] = writes.worst();
    state.counters["write_wait_p99_ms"] = writes.p99();
    state.counters["writes_during"] = static_cast<double>(writes.ms.size());
    state.counters["folders_read_max_ms"] = reads.worst();
    {
      // A word in nearly every document, read as a prefix from the rebuilt index.
      auto r = db->read_connection();
      const auto t = Clock::now();
      (void)r->query_int("SELECT count(*) FROM doc_fts WHERE doc_fts MATCH '\"dat\"*'");
      state.counters["prefix_count_ms"] = ms_since(t);
    }
    const auto w = db->writer();
    if (w->query_text("SELECT sql FROM sqlite_master WHERE name = 'doc_fts'")
            .value_or(std::nullopt)
            .value_or("")
            .find(db::DOC_FTS_PREFIX) == std::string::npos) {
      state.SkipWithError("the full-text table was not rebuilt");
    }
    state.ResumeTiming();
  }
}

BENCHMARK(BM_fts_rebuild)
    ->ArgNames({"docs", "in_steps"})
    ->ArgsProduct({{30000, 300000}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace sorvik

BENCHMARK_MAIN();
