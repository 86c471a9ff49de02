// Search benchmarks on synthetic content databases of 100,000 and 1,000,000 documents (about
// 40 words each from a skewed vocabulary, some Korean text): the first relevance page of 100
// for a rare word, a common word, a Korean two-syllable word, a prefix and a phrase, beside a
// bare MATCH of the same expression that stops at 100 rows (the baseline); and the whole
// search command over a 1,000,000-entry name store plus 100,000 documents. Databases are built
// in a temporary folder and removed at exit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <random>

#include "db/db.h"
#include "db/documents.h"
#include "db/folders.h"
#include "names/finish.h"
#include "names/registry.h"
#include "names/store.h"
#include "search/content_query.h"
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

std::string make_content(std::mt19937& rng, const std::vector<std::string>& vocab, std::uint32_t i) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::string c;
  for (int k = 0; k < 40; ++k) {
    // Cubed uniform: a few words very often, most words rarely.
    const double x = u(rng);
    c += vocab[static_cast<std::size_t>(x * x * x * static_cast<double>(vocab.size() - 1))];
    c += ' ';
  }
  if (rng() % 100 < 97) c += "data ";
  if (i % 20000 == 7) c += "zyxquor ";
  if (rng() % 100 < 5) c += "보고 자료를 정리한 보고서 ";
  const auto r = rng() % 100;
  if (r < 1) c += "the annual report ";
  if (r < 3) c += rng() % 2 ? "report " : "repository ";
  return c;
}

std::shared_ptr<db::Db> build_db(std::uint32_t docs) {
  const auto file = temp_folder().path() / ("docs-" + std::to_string(docs) + ".db");
  auto db = db::Db::open(file);
  if (!db) throw std::runtime_error(db.error().text());
  const auto folder = db::insert_folder(**db, "/data/");
  if (!folder) throw std::runtime_error(folder.error().text());
  std::mt19937 rng(7);
  const auto vocab = make_vocabulary(rng);
  constexpr std::uint32_t kBatch = 20000;
  std::vector<db::DocEntry> batch;
  for (std::uint32_t i = 0; i < docs; ++i) {
    db::DocEntry e;
    const std::string word = vocab[rng() % vocab.size()];
    e.title = "doc_" + std::to_string(i) + "_" + word + ".txt";
    e.path = "/data/d" + std::to_string(i % 997) + "/" + e.title;
    e.ext = "txt";
    e.content = make_content(rng, vocab, i);
    e.has_content = true;
    e.mtime = 1'600'000'000 + static_cast<std::int64_t>(rng() % 100'000'000);
    e.ctime = e.mtime;
    e.size = 1000 + static_cast<std::int64_t>(rng() % 100000);
    batch.push_back(std::move(e));
    if (batch.size() == kBatch || i + 1 == docs) {
      auto r = db::write_document_batch(**db, *folder, batch);
      if (!r) throw std::runtime_error(r.error().text());
      batch.clear();
    }
  }
  return *db;
}

db::Db& db_of(std::uint32_t docs) {
  static std::map<std::uint32_t, std::shared_ptr<db::Db>> dbs;
  auto& slot = dbs[docs];
  if (!slot) slot = build_db(docs);
  return *slot;
}

search::SearchQuery first_page(const char* text) {
  search::SearchQuery q;
  q.query = text;
  q.limit = 100;
  return q;
}

double p95(const std::vector<double>& v) {
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  return s[static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(s.size()))) - 1];
}

void BM_content_query(benchmark::State& state) {
  auto& db = db_of(static_cast<std::uint32_t>(state.range(0)));
  const auto& qc = kQueries[state.range(1)];
  std::size_t rows = 0;
  for (auto _ : state) {
    auto hits = search::search_documents(db, first_page(qc.text));
    if (!hits) state.SkipWithError(hits.error().text().c_str());
    rows = hits ? hits->size() : 0;
  }
  state.SetLabel(qc.label);
  state.counters["rows"] = static_cast<double>(rows);
}

// The same MATCH expression with no ranking, no join and a LIMIT of 100: the cost of finding
// the first rows, which the ranked page cannot go below.
void BM_match_baseline(benchmark::State& state) {
  auto& db = db_of(static_cast<std::uint32_t>(state.range(0)));
  const auto& qc = kQueries[state.range(1)];
  const std::string match = search::fts_match_query(qc.text, false);
  for (auto _ : state) {
    auto conn = db.read_connection();
    auto st = conn->cached("SELECT rowid FROM doc_fts WHERE doc_fts MATCH ?1 LIMIT 100");
    st->bind(1, match);
    while (true) {
      auto row = st->step();
      if (!row || !*row) break;
    }
  }
  state.SetLabel(qc.label);
}

// Matches of the expression in all (how much work the ranking has to sort).
void BM_match_count(benchmark::State& state) {
  auto& db = db_of(static_cast<std::uint32_t>(state.range(0)));
  const auto& qc = kQueries[state.range(1)];
  const std::string match = search::fts_match_query(qc.text, false);
  std::int64_t n = 0;
  for (auto _ : state) {
    auto conn = db.read_connection();
    auto st = conn->cached("SELECT COUNT(*) FROM doc_fts WHERE doc_fts MATCH ?1");
    st->bind(1, match);
    auto row = st->step();
    n = row && *row ? st->column_int(0) : -1;
  }
  state.SetLabel(qc.label);
  state.counters["matches"] = static_cast<double>(n);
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
  args.limit = 100;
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

BENCHMARK(BM_match_count)->Apply(query_args)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_match_baseline)
    ->Apply(query_args)
    ->Iterations(1)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("p95", p95)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_content_query)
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
