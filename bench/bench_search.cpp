// Search benchmarks on synthetic content databases of 100,000 and 1,000,000 documents (about
// 40 words each from a skewed vocabulary, some Korean text): the first relevance page of 300
// (the page's size) for a rare word, a common word, a Korean two-syllable word, a prefix and a
// phrase, with the bounded ranking and with every match ranked (the previous road, as the
// baseline of the ratio), the count of the same request, and a bare MATCH of the expression
// that stops at 300 rows; and the whole search command over a 1,000,000-entry name store plus
// 100,000 documents. Every count is checked against the number of generated documents that
// hold the word, and every row of a first page against the same record, so a fast wrong answer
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
#include "names/finish.h"
#include "names/registry.h"
#include "names/store.h"
#include "search/content_query.h"
#include "search/count_command.h"
#include "search/fts_query.h"
#include "search/search_command.h"

namespace {

using namespace sorvik;

struct QueryCase {
  const char* label;
  const char* text;
};

// rare: in 1 document of 20,000; common: in 97% of documents; Korean: in 5%; prefix: "repo"
// begins words in about 3%; phrase: "annual report" in 1%.
const QueryCase kQueries[] = {{"rare", "zyxquor"},   {"common", "data"},           {"korean", "보고"},
                              {"prefix", "repo"},    {"phrase", "\"annual report\""}};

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

std::vector<std::string> make_vocabulary(std::mt19937& rng) {
  const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "to", "vi", "pe", "qua", "ber", "dor", "fin", "gal"};
  std::vector<std::string> words;
  for (int i = 0; i < 20000; ++i) {
    std::string w;
    const int n = 2 + static_cast<int>(rng() % 3);
    for (int k = 0; k < n; ++k) w += syllables[rng() % 14];
    words.push_back(w + std::to_string(i % 97));
  }
  return words;
}

// Which query kinds (bits in kQueries order) a generated document answers.
using Kinds = std::uint8_t;

std::string make_content(std::mt19937& rng, const std::vector<std::string>& vocab, std::uint32_t i, Kinds& kinds) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::string c;
  for (int k = 0; k < 40; ++k) {
    // Cubed uniform: a few words very often, most words rarely.
    const double x = u(rng);
    c += vocab[static_cast<std::size_t>(x * x * x * static_cast<double>(vocab.size() - 1))];
    c += ' ';
  }
  kinds = 0;
  if (rng() % 100 < 97) c += "data ", kinds |= 2;
  if (i % 20000 == 7) c += "zyxquor ", kinds |= 1;
  if (rng() % 100 < 5) c += "보고 자료를 정리한 보고서 ", kinds |= 4;
  const auto r = rng() % 100;
  if (r < 1) c += "the annual report ", kinds |= 16;
  if (r < 3) c += rng() % 2 ? "report " : "repository ", kinds |= 8;
  return c;
}

// A database and, per document id, the query kinds it answers (the brute-force record).
struct Corpus {
  std::shared_ptr<db::Db> db;
  std::vector<Kinds> kinds;  // index: document id
};

Corpus build_db(std::uint32_t docs) {
  const auto file = temp_folder().path() / ("docs-" + std::to_string(docs) + ".db");
  auto db = db::Db::open(file);
  if (!db) throw std::runtime_error(db.error().text());
  const auto folder = db::insert_folder(**db, "/data/");
  if (!folder) throw std::runtime_error(folder.error().text());
  std::mt19937 rng(7);
  const auto vocab = make_vocabulary(rng);
  constexpr std::uint32_t kBatch = 20000;
  std::vector<db::DocEntry> batch;
  std::vector<Kinds> batch_kinds;
  Corpus corpus;
  corpus.db = *db;
  for (std::uint32_t i = 0; i < docs; ++i) {
    db::DocEntry e;
    const std::string word = vocab[rng() % vocab.size()];
    e.title = "doc_" + std::to_string(i) + "_" + word + ".txt";
    e.path = "/data/d" + std::to_string(i % 997) + "/" + e.title;
    e.ext = "txt";
    Kinds k = 0;
    e.content = make_content(rng, vocab, i, k);
    batch_kinds.push_back(k);
    e.has_content = true;
    e.mtime = 1'600'000'000 + static_cast<std::int64_t>(rng() % 100'000'000);
    e.ctime = e.mtime;
    e.size = 1000 + static_cast<std::int64_t>(rng() % 100000);
    batch.push_back(std::move(e));
    if (batch.size() == kBatch || i + 1 == docs) {
      auto r = db::write_document_batch(**db, *folder, batch);
      if (!r) throw std::runtime_error(r.error().text());
      batch.clear();
      corpus.kinds.insert(corpus.kinds.end(), batch_kinds.begin(), batch_kinds.end());
      batch_kinds.clear();
    }
  }
  // Ids are given in writing order from 1: index 0 stands for no document.
  corpus.kinds.insert(corpus.kinds.begin(), Kinds{0});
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
std::int64_t expected_count(const Corpus& c, int kind) {
  std::int64_t n = 0;
  for (const Kinds k : c.kinds) n += (k >> kind) & 1;
  return n;
}

// Stops the benchmark when a row of a page is not a document of its query kind.
void check_rows(benchmark::State& state, const Corpus& c, int kind, const std::vector<search::Hit>& hits) {
  for (const auto& h : hits) {
    if (h.id <= 0 || h.id >= static_cast<std::int64_t>(c.kinds.size()) || !((c.kinds[h.id] >> kind) & 1)) {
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
  const auto& qc = kQueries[kind];
  const std::int64_t bound = state.range(2) ? search::kRankBound : 0;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto hits = search::search_documents(*corpus.db, first_page(qc.text), bound);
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
  const auto& qc = kQueries[kind];
  std::int64_t n = 0;
  for (auto _ : state) {
    auto counted = search::count_matches(*corpus.db, first_page(qc.text));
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
  const auto& qc = kQueries[state.range(1)];
  const std::string match = search::fts_match_query(qc.text, false);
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
  const auto& qc = kQueries[state.range(0)];
  search::SearchArgs args;
  args.query = qc.text;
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
    for (int q = 0; q < 5; ++q) b->Args({docs, q});
  }
}

void ranked_args(benchmark::internal::Benchmark* b) {
  for (int docs : {100000, 1000000}) {
    for (int q = 0; q < 5; ++q) {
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
    ->DenseRange(0, 4)
    ->Iterations(1)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("p95", p95)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
