// Search benchmarks on the generated content collection of doc_collection.h (documents of 25
// to 60 words from a Zipf vocabulary, Korean in 15%) at 100,000 and 1,000,000 documents: the
// first relevance page of 300 (the page's size) for each query kind (a word in 97% of
// documents, a Korean two-syllable word in 5%, a phrase in 1%, a word in 2%, a rare word),
// with the bounded ranking and with every match ranked (the previous road, as the baseline of
// the ratio), the count of the same request, and a bare MATCH of the expression that stops at
// 300 rows; and the whole search command over a 1,000,000-entry name store plus 100,000
// documents. Every count is checked against the generator's record of the documents that hold
// the word, and every row of a first page against the same record, so a fast wrong answer
// stops the benchmark. Databases are built in a temporary folder and removed at exit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <unordered_set>

#include <fmt/format.h>

#include "db/db.h"
#include "db/documents.h"
#include "db/folders.h"
#include "doc_collection.h"
#include "names/finish.h"
#include "names/registry.h"
#include "names/store.h"
#include "search/content_query.h"
#include "search/count_command.h"
#include "search/fts_query.h"
#include "search/search_command.h"

namespace {

using namespace sorvik;

using bench::kKinds;
constexpr int kKindCount = bench::kKindCount;

class TempFolder {
 public:
  TempFolder() {
    path_ = std::filesystem::temp_directory_path() / ("sorvik-bench-search-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TempFolder& temp_folder() {
  static TempFolder folder;
  return folder;
}

// A database of the generated collection (doc_collection.h) and its brute-force record.
struct Corpus {
  std::shared_ptr<db::Db> db;
  bench::KindRecord record;
};

Corpus build_db(std::uint32_t docs) {
  const auto file = temp_folder().path() / ("docs-" + std::to_string(docs) + ".db");
  auto db = db::Db::open(file);
  if (!db) throw std::runtime_error(db.error().text());
  const auto folder = db::insert_folder(**db, "/data/");
  if (!folder) throw std::runtime_error(folder.error().text());
  Corpus corpus;
  corpus.db = *db;
  corpus.record = bench::write_collection(**db, *folder, "/data/", docs);
  return corpus;
}

Corpus& corpus_of(std::uint32_t docs) {
  static std::map<std::uint32_t, Corpus> corpora;
  auto& slot = corpora[docs];
  if (!slot.db) slot = build_db(docs);
  return slot;
}

db::Db& db_of(std::uint32_t docs) { return *corpus_of(docs).db; }

// The brute-force count of a query kind over the generated documents.
std::int64_t expected_count(const Corpus& c, int kind) { return c.record.count(kind); }

// Stops the benchmark when a row of a page is not a document of its query kind.
void check_rows(benchmark::State& state, const Corpus& c, int kind, const std::vector<search::Hit>& hits) {
  for (const auto& h : hits) {
    if (!c.record.holds(h.id, kind)) {
      state.SkipWithError(fmt::format("row {} does not hold the query", h.path).c_str());
      return;
    }
  }
}

search::SearchQuery first_page(const char* text) {
  search::SearchQuery q;
  q.query = text;
  q.limit = 300;
  return q;
}

double p95(const std::vector<double>& v) {
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  return s[static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(s.size()))) - 1];
}

// First page of 300 in relevance order; range 2: the ranked bound (0: every match ranked).
void BM_content_query(benchmark::State& state) {
  const auto docs = static_cast<std::uint32_t>(state.range(0));
  auto& corpus = corpus_of(docs);
  const int kind = static_cast<int>(state.range(1));
  const auto& qc = kKinds[kind];
  const std::int64_t bound = state.range(2) ? search::kRankBound : 0;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto hits = search::search_documents(*corpus.db, first_page(qc.query), bound);
    if (!hits) {
      state.SkipWithError(hits.error().text().c_str());
      break;
    }
    rows = hits->size();
    state.PauseTiming();
    check_rows(state, corpus, kind, *hits);
    const auto want = std::min<std::int64_t>(300, expected_count(corpus, kind));
    if (static_cast<std::int64_t>(rows) != want) state.SkipWithError(fmt::format("{} rows, want {}", rows, want).c_str());
    state.ResumeTiming();
  }
  state.SetLabel(fmt::format("{} {}", qc.label, bound ? "bounded" : "every match ranked"));
  state.counters["rows"] = static_cast<double>(rows);
}

// The count of the same request (what the page asks after a full first page).
void BM_count(benchmark::State& state) {
  const auto docs = static_cast<std::uint32_t>(state.range(0));
  auto& corpus = corpus_of(docs);
  const int kind = static_cast<int>(state.range(1));
  const auto& qc = kKinds[kind];
  std::int64_t n = 0;
  for (auto _ : state) {
    auto counted = search::count_matches(*corpus.db, first_page(qc.query));
    if (!counted) {
      state.SkipWithError(counted.error().text().c_str());
      break;
    }
    n = *counted;
  }
  const std::int64_t want = expected_count(corpus, kind);
  if (n != want) state.SkipWithError(fmt::format("count {}, brute force {}", n, want).c_str());
  state.SetLabel(qc.label);
  state.counters["matches"] = static_cast<double>(n);
}

// The same MATCH expression with no ranking, no join and a LIMIT of 300: the cost of finding
// the first rows, which the ranked page cannot go below.
void BM_match_baseline(benchmark::State& state) {
  auto& db = db_of(static_cast<std::uint32_t>(state.range(0)));
  const auto& qc = kKinds[state.range(1)];
  const std::string match = search::fts_match_query(qc.query, false);
  for (auto _ : state) {
    auto conn = db.read_connection();
    auto st = conn->cached("SELECT rowid FROM doc_fts WHERE doc_fts MATCH ?1 LIMIT 300");
    st->bind(1, match);
    while (true) {
      auto row = st->step();
      if (!row || !*row) break;
    }
  }
  state.SetLabel(qc.label);
}

names::NameStore make_name_store(std::uint32_t n) {
  const char* words[] = {"report", "invoice", "photo", "backup", "project", "draft", "budget", "notes", "summary",
                         "data", "setup", "index", "build", "archive", "plan", "보고서", "회의록", "자료"};
  const char* exts[] = {"txt", "pdf", "jpg", "docx", "xlsx", "hwp", "zip", "log"};
  std::mt19937 rng(42);
  names::NameStore s("/mnt/n/", n);
  std::vector<std::uint32_t> dirs;
  for (std::uint32_t i = 0; i < n; ++i) {
    const bool dir = i < 64 || rng() % 10 == 0;
    std::string name = std::string(words[rng() % 18]) + "_" + std::to_string(rng() % 10000);
    if (!dir) name += std::string(".") + exts[rng() % 8];
    const std::uint32_t parent =
        dirs.empty() || rng() % 200 == 0 ? names::NO_ENTRY : dirs[dirs.size() - 1 - rng() % std::min<std::size_t>(dirs.size(), 64)];
    const auto e = names::append_entry(s, {.name = name, .size = static_cast<std::int64_t>(rng() % 10'000'000),
                                           .mtime = 1'500'000'000 + static_cast<std::int64_t>(rng() % 200'000'000),
                                           .ctime = 0, .parent = parent, .is_dir = dir, .listed = true});
    if (dir) dirs.push_back(e);
  }
  names::build_tree_links(s);
  s.shrink_to_fit();
  return s;
}

void BM_search_command(benchmark::State& state) {
  auto& db = db_of(100000);
  static const bool registered = [] {
    names::register_name_index(std::make_shared<names::NameIndex>(999, make_name_store(1'000'000), std::nullopt));
    return true;
  }();
  (void)registered;
  const auto& qc = kKinds[state.range(0)];
  search::SearchArgs args;
  args.query = qc.query;
  args.limit = 300;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto hits = search::search_command(db, nullptr, args);
    if (!hits) state.SkipWithError(hits.error().text().c_str());
    rows = hits ? hits->size() : 0;
  }
  state.SetLabel(qc.label);
  state.counters["rows"] = static_cast<double>(rows);
}

void query_args(benchmark::internal::Benchmark* b) {
  for (int docs : {100000, 1000000}) {
    for (int q = 0; q < kKindCount; ++q) b->Args({docs, q});
  }
}

void ranked_args(benchmark::internal::Benchmark* b) {
  for (int docs : {100000, 1000000}) {
    for (int q = 0; q < kKindCount; ++q) {
      for (int bounded : {1, 0}) b->Args({docs, q, bounded});
    }
  }
}
BENCHMARK(BM_match_baseline)
    ->Apply(query_args)
    ->Iterations(1)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("p95", p95)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_content_query)
    ->Apply(ranked_args)
    ->Iterations(1)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("p95", p95)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_count)
    ->Apply(query_args)
    ->Iterations(1)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("p95", p95)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_search_command)
    ->DenseRange(0, kKindCount - 1)
    ->Iterations(1)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("p95", p95)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
