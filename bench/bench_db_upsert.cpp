// The cost of indexing: rows per second of the batch document write into "documents" and
// "doc_fts" (with both n-gram columns) for 100,000 small documents, against a baseline of the
// same rows written to "documents" alone in the same process.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/db.h"
#include "db/documents.h"

namespace {

namespace fs = std::filesystem;
using sorvik::db::Db;
using sorvik::db::DocEntry;

constexpr int kDocs = 100'000;
constexpr int kBatch = 500;

// Seconds of the baseline run, for the ratio of the batch write against it.
double baseline_seconds = 0;

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

std::vector<DocEntry> make_docs() {
  static const char* words[] = {"보고서", "결산", "회의록", "report", "budget", "計画", "カタカナ", "minutes", "업무", "draft"};
  std::vector<DocEntry> docs;
  docs.reserve(kDocs);
  for (int i = 0; i < kDocs; ++i) {
    std::string title = fmt::format("{}_{}_{}.txt", words[i % 10], words[(i / 10) % 10], i);
    std::string content = fmt::format("{} {} {} 2024 분기 {} 항목 {}", words[i % 7], words[(i + 3) % 10],
                                      words[(i + 5) % 10], i, words[(i + 1) % 10]);
    docs.push_back({fmt::format("/home/u/docs/d{}/{}", i % 200, title), "txt", title, std::move(content), i, i,
                    64 + i % 1000, true, false});
  }
  return docs;
}

struct Fresh {
  fs::path dir;
  std::shared_ptr<Db> db;
  std::int64_t folder = 0;
  Fresh() {
    dir = fs::temp_directory_path() / fmt::format("sorvik-bench-db-{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    db = Db::open(dir / "sorvik.db").value();
    auto w = db->writer();
    (void)w->exec("INSERT INTO folders(path, added_at) VALUES ('/home/u/docs', 0)");
    folder = 1;
  }
  ~Fresh() {
    db.reset();
    fs::remove_all(dir);
  }
};

// Baseline: the same rows into "documents" only, batches in one transaction each.
void BM_DocumentsOnly(benchmark::State& state) {
  const auto docs = make_docs();
  for (auto _ : state) {
    state.PauseTiming();
    Fresh f;
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    for (int b = 0; b < kDocs; b += kBatch) {
      auto w = f.db->writer();
      (void)w->exec("BEGIN");
      auto stmt = w->cached(
          "INSERT INTO documents(path, folder_id, ext, mtime, ctime, size, indexed_at, has_content, is_dir, name) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, 1, 0, file_name(?1))");
      for (int i = b; i < b + kBatch; ++i) {
        const auto& d = docs[i];
        stmt->reset();
        stmt->bind(1, d.path).bind(2, f.folder).bind(3, d.ext).bind(4, d.mtime).bind(5, d.ctime).bind(6, d.size);
        (void)stmt->run();
      }
      stmt = sorvik::db::Statement();
      (void)w->exec("COMMIT");
    }
    baseline_seconds = seconds_since(start);
  }
  state.counters["rows_per_s"] = benchmark::Counter(kDocs, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DocumentsOnly)->Unit(benchmark::kMillisecond)->Iterations(1);

// The batch write of indexing: documents + doc_fts with title and content n-grams.
void BM_DocumentBatchWrite(benchmark::State& state) {
  const auto docs = make_docs();
  for (auto _ : state) {
    state.PauseTiming();
    Fresh f;
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    for (int b = 0; b < kDocs; b += kBatch) {
      auto n = sorvik::db::write_document_batch(*f.db, f.folder, std::span(docs).subspan(b, kBatch));
      if (!n) state.SkipWithError(n.error().text().c_str());
    }
    if (baseline_seconds > 0) state.counters["x_documents_only"] = seconds_since(start) / baseline_seconds;
  }
  state.counters["rows_per_s"] = benchmark::Counter(kDocs, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DocumentBatchWrite)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
