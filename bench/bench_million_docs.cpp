// The search rows of a million documents and a million names, through the command table as
// the page sends them ("search" with the page's request record and a limit of 300, then
// "search_count" with the same record), beside a SQLite-only baseline in the same rounds.
//
// - Content: the generated collection of doc_collection.h (small documents, a Zipf
//   vocabulary, Korean in 15%) at 100,000 and 1,000,000 documents, written with
//   write_document_batch in batches of 20,000 and optimized as a first indexing job leaves it.
//   Kinds: a word in 97% of documents, a Korean two-syllable word in 5%, a two-word phrase in
//   1%, a word in 2%, a rare word. Baseline: the plain FTS5 statements with the same MATCH text
//   (`SELECT rowid ... MATCH ? LIMIT 300`, `SELECT count(*) ... MATCH ?`), no ranking, no join.
// - Names: a folder of files with a name and no content (shaped like e2e/bench-million.mjs's
//   tree) at 300,000 and 1,000,000 entries on the SQLite road: "r", "re", "report" and the
//   extension filter as the page sends it (box text "ext:pdf": query "%", ext_filter ["pdf"]).
//   Baseline: the same FTS5 MATCH, or for the filter the plain `documents` statements.
// - At 50,000 documents: the content collection as text files in a temporary folder, indexed
//   by our folder job and by recollindex with a fresh configuration, each kind answered by
//   our search and count and by one `recollq -E -n 300` process (count and first 300, process
//   start included).
//
// Every count is checked against the generator's brute-force count and every first-page row
// against its kind; a wrong answer stops the run with an error (exit status 1). Each row is
// one untimed warm-up round, then 15 timed rounds; p50 and p95 are printed in one table at the
// end. Sizes: SORVIK_BENCH_DOCS, SORVIK_BENCH_NAMES, SORVIK_BENCH_RECOLL_DOCS (comma lists;
// 0 skips). Everything lives in a temporary folder removed at exit.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "app/commands.h"
#include "core/app_state.h"
#include "core/context.h"
#include "core/runtime.h"
#include "core/state_store.h"
#include "db/db.h"
#include "db/documents.h"
#include "db/folders.h"
#include "bench_app.h"
#include "doc_collection.h"
#include "run_program.h"
#include "extract/worker_main.h"
#include "indexer/job_slot.h"
#include "indexer/runner.h"
#include "names/db_link.h"
#include "search/fts_query.h"
#include "search/query_plan.h"

namespace {

using namespace sorvik;
using bench::run_program;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

constexpr int kRounds = 15;

// Untimed rounds before the timed ones (SORVIK_BENCH_WARMUP, default 1). Each of the database's
// reader connections maps the file on its own, and the first touch of a page through a new
// mapping is a page fault: with 3 the rounds show every connection warm.
int warmup_rounds() {
  const char* v = std::getenv("SORVIK_BENCH_WARMUP");
  return v ? std::max(0, std::atoi(v)) : 1;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::vector<std::uint32_t> sizes_from_env(const char* name, std::vector<std::uint32_t> fallback) {
  const char* v = std::getenv(name);
  if (!v) return fallback;
  std::vector<std::uint32_t> out;
  std::stringstream in(v);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty() && std::stoul(item) > 0) out.push_back(static_cast<std::uint32_t>(std::stoul(item)));
  }
  return out;
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1];
}

// ---- the application around a database -------------------------------------------------------

fs::path bench_root() {
  static const fs::path root = [] {
    auto p = fs::temp_directory_path() / fmt::format("sorvik-bench-million-{}", ::getpid());
    fs::create_directories(p);
    return p;
  }();
  return root;
}

// A database opened as the application opens it, with the state the command table reads.
struct App {
  fs::path dir;
  AppContext ctx;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();

  explicit App(const std::string& name) : dir(bench_root() / name) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    bench::open_bench_app(ctx, state, dir, 1);
  }
  ~App() {
    state->db.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  db::Db& db() { return *state->db; }

  std::int64_t add_folder(const std::string& path) {
    const auto id = db::insert_folder(db(), path);
    if (!id) throw std::runtime_error(id.error().text());
    return *id;
  }

  // What the first job leaves after 10,000 rows or more: the full-text index merged.
  void optimize() {
    auto w = db().writer();
    if (auto st = w->exec("INSERT INTO doc_fts(doc_fts) VALUES('optimize')"); !st) throw std::runtime_error(st.error().text());
  }
  double size_mib() const {
    std::uintmax_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.is_regular_file() ? e.file_size() : 0;
    return static_cast<double>(n) / (1024.0 * 1024.0);
  }
};

// ---- a query as the page sends it ---------------------------------------------------------

// The request record the page builds (buildSearchArgs) for the box text, with its first page
// of 300; "ext:pdf" in the box becomes query "%" with the extension filter.
nlohmann::json page_request(const std::string& box) {
  std::string query = box;
  std::vector<std::string> exts;
  if (box.starts_with("ext:")) {
    exts.push_back(box.substr(4));
    query = "%";
  }
  nlohmann::ordered_json args = {{"query", query}, {"sort", "relevance"}, {"mode", "all"},
                                 {"folder_id", nullptr}, {"limit", 300}, {"offset", 0}};
  if (!exts.empty()) args["ext_filter"] = exts;
  // Parsed from its text, as the bridge hands a request to the command table.
  return nlohmann::json::parse(Json{{"args", args}}.dump());
}

// The rule a row of the first page must meet, and the brute-force count.
struct Truth {
  std::int64_t count = 0;
  std::function<bool(const Json& hit)> row_ok;
};

// The SQLite-only baseline of a row: its first 300 rows and its count.
struct Baseline {
  std::string page_sql;
  std::string count_sql;
  std::string bind;
};

Baseline fts_baseline(db::Db& db, const std::string& box) {
  return {"SELECT rowid FROM doc_fts WHERE doc_fts MATCH ?1 LIMIT 300",
          "SELECT count(*) FROM doc_fts WHERE doc_fts MATCH ?1",
          search::fts_match_query(box, false, search::ngram_probe(db))};
}

std::int64_t run_baseline(db::Db& db, const std::string& sql, const std::string& bind) {
  auto conn = db.read_connection();
  auto st = conn->cached(sql);
  if (!st) throw std::runtime_error(st.error().text());
  st->bind(1, bind);
  std::int64_t last = 0;
  while (true) {
    auto row = st->step();
    if (!row) throw std::runtime_error(row.error().text());
    if (!*row) break;
    last = st->column_int(0);
  }
  return last;
}

struct Figures {
  std::vector<double> page, count, total, base_page, base_count, base_total, other;
};

struct Row {
  std::string table;  // "content", "names" or "recoll"
  std::string kind;
  std::uint32_t size = 0;
  std::int64_t matches = 0;
  Figures f;
  std::string note;
};
std::vector<Row> g_rows;
bool g_wrong = false;

// One round: the page, then the count, through the command table. Checks both.
struct Round {
  double page_ms = 0;
  double count_ms = 0;
};

Round command_round(App& app, const nlohmann::json& request, const Truth& truth, std::string& error) {
  static const auto* search = find_command("search");
  static const auto* count = find_command("search_count");
  // Every round asks as a first search does: the counts the database keeps until its next write
  // are forgotten by taking and releasing the writer's lock, as a write does.
  { auto forget = app.db().writer(); }
  const auto t0 = Clock::now();
  auto page = search->handler(Call{app.ctx, request, "search"});
  const auto t1 = Clock::now();
  auto total = count->handler(Call{app.ctx, request, "search_count"});
  const auto t2 = Clock::now();
  if (!page) error = "search: " + page.error().text();
  else if (!total) error = "search_count: " + total.error().text();
  else if (!total->is_number_integer() || total->get<std::int64_t>() != truth.count)
    error = fmt::format("count {}, brute force {}", total->dump(), truth.count);
  else if (static_cast<std::int64_t>(page->size()) != std::min<std::int64_t>(300, truth.count))
    error = fmt::format("page of {} rows, want {}", page->size(), std::min<std::int64_t>(300, truth.count));
  else {
    for (const auto& hit : *page) {
      if (!truth.row_ok(hit)) {
        error = fmt::format("row {} does not answer the query", hit.value("path", std::string()));
        break;
      }
    }
  }
  return {std::chrono::duration<double, std::milli>(t1 - t0).count(),
          std::chrono::duration<double, std::milli>(t2 - t1).count()};
}

// Times a row: a warm-up round, then kRounds rounds of the command pair and the baseline pair.
// `extra` (when given) runs last in each round and returns its time (recollq).
void time_row(benchmark::State& state, App& app, Row row, const std::string& box, const Truth& truth,
              const Baseline& base, const std::function<double()>& extra = {}) {
  const auto request = page_request(box);
  std::string error;
  for (int i = 0; i < warmup_rounds(); ++i) command_round(app, request, truth, error);
  std::int64_t base_count = run_baseline(app.db(), base.count_sql, base.bind);
  if (extra) extra();
  for (auto _ : state) {
    if (!error.empty()) break;
    const auto r = command_round(app, request, truth, error);
    auto t = Clock::now();
    run_baseline(app.db(), base.page_sql, base.bind);
    const double bp = ms_since(t);
    t = Clock::now();
    base_count = run_baseline(app.db(), base.count_sql, base.bind);
    const double bc = ms_since(t);
    row.f.page.push_back(r.page_ms);
    row.f.count.push_back(r.count_ms);
    row.f.total.push_back(r.page_ms + r.count_ms);
    row.f.base_page.push_back(bp);
    row.f.base_count.push_back(bc);
    row.f.base_total.push_back(bp + bc);
    if (extra) row.f.other.push_back(extra());
    state.SetIterationTime((r.page_ms + r.count_ms) / 1000.0);
  }
  if (!error.empty()) {
    g_wrong = true;
    state.SkipWithError(fmt::format("{} at {}: {}", row.kind, row.size, error).c_str());
    return;
  }
  row.matches = truth.count;
  if (base_count != truth.count) row.note += fmt::format(" baseline count {}", base_count);
  state.counters["matches"] = static_cast<double>(truth.count);
  state.counters["page_p50"] = quantile(row.f.page, 0.5);
  state.counters["count_p50"] = quantile(row.f.count, 0.5);
  state.counters["total_p95"] = quantile(row.f.total, 0.95);
  state.counters["baseline_p50"] = quantile(row.f.base_total, 0.5);
  state.SetLabel(row.kind);
  g_rows.push_back(std::move(row));
}

// ---- one collection at a time -------------------------------------------------------------

// The collection the running rows use; the previous one is removed before the next is built.
struct Collection {
  std::string key;
  std::unique_ptr<App> app;
  bench::KindRecord content;              // content: kinds per document id
  std::vector<bench::Kinds> file_kinds;  // recoll: kinds per document number
  struct Name {
    std::string title_lower;
    std::string ext;
    bool is_dir = false;
  };
  std::vector<Name> names;  // names: per document id (index 0 unused)
  fs::path files;           // recoll: the folder of text files
  fs::path recoll_conf;
};
Collection g_current;

void drop_current() {
  g_current.app.reset();
  if (!g_current.files.empty()) fs::remove_all(g_current.files);
  if (!g_current.recoll_conf.empty()) fs::remove_all(g_current.recoll_conf);
  g_current = Collection{};
}

Collection& content_collection(std::uint32_t docs) {
  const auto key = fmt::format("content-{}", docs);
  if (g_current.key == key) return g_current;
  drop_current();
  g_current.key = key;
  g_current.app = std::make_unique<App>(key);
  auto& app = *g_current.app;
  const auto folder = app.add_folder("/data/");
  auto t = Clock::now();
  g_current.content = bench::write_collection(app.db(), folder, "/data/", docs);
  const double write_s = ms_since(t) / 1000.0;
  t = Clock::now();
  app.optimize();
  std::printf("[bench] %u documents written in %.1f s (batches of 20,000), full-text index optimized in %.1f s; %.0f MiB\n",
              docs, write_s, ms_since(t) / 1000.0, app.size_mib());
  std::fflush(stdout);
  return g_current;
}

// Names shaped like e2e/bench-million.mjs's tree: one to three words joined by "_", "-" or " "
// (some Korean), a number in 80% of files and in every folder, one of a dozen extensions;
// about one entry in 50 a folder, parents among the last 2,000 folders.
Collection& names_collection(std::uint32_t n) {
  static const char* const kWords[] = {"report", "budget",  "invoice", "photo",  "backup", "project", "draft",
                                       "notes",  "summary", "data",    "setup",  "index",  "build",   "archive",
                                       "plan",   "meeting", "travel",  "review", "design", "server",  "final",
                                       "보고서", "회의록",  "자료",    "예산",   "계획"};
  static const char* const kExts[] = {"txt", "pdf", "jpg", "docx", "xlsx", "hwp", "zip", "log", "png", "csv", "md", "mp3"};
  static const char* const kSeps[] = {"_", "-", " "};
  const auto key = fmt::format("names-{}", n);
  if (g_current.key == key) return g_current;
  drop_current();
  g_current.key = key;
  g_current.app = std::make_unique<App>(key);
  auto& app = *g_current.app;
  const std::string root = "/names/tree";
  const auto folder = app.add_folder(root + "/");
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  auto pick = [&](auto& list) { return list[static_cast<std::size_t>(u(rng) * static_cast<double>(std::size(list)))]; };
  std::vector<std::string> dirs{root};
  std::unordered_set<std::string> seen;
  std::vector<db::DocEntry> batch;
  g_current.names.assign(1, {});
  g_current.names.reserve(n + 1);
  const auto t = Clock::now();
  for (std::uint32_t made = 0; made < n;) {
    const auto& parent = dirs[dirs.size() - 1 - static_cast<std::size_t>(u(rng) * static_cast<double>(std::min<std::size_t>(dirs.size(), 2000)))];
    const std::string sep = pick(kSeps);
    std::string stem;
    const int parts = 1 + static_cast<int>(u(rng) * 3);
    for (int k = 0; k < parts; ++k) stem += (k ? sep : "") + std::string(pick(kWords));
    const bool dir = dirs.size() < 50 || u(rng) < 0.02;
    if (dir || u(rng) < 0.8) stem += sep + std::to_string(static_cast<int>(u(rng) * 100000));
    const std::string ext = dir ? "" : pick(kExts);
    const std::string path = parent + "/" + (dir ? stem : stem + "." + ext);
    if (!seen.insert(path).second) continue;
    ++made;
    db::DocEntry e;
    e.path = path;
    e.title = stem;
    e.ext = ext;
    e.is_dir = dir;
    e.mtime = 1'600'000'000 + static_cast<std::int64_t>(rng() % 100'000'000);
    e.ctime = e.mtime;
    std::string lower = stem;
    for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    g_current.names.push_back({std::move(lower), ext, dir});
    if (dir) dirs.push_back(path);
    batch.push_back(std::move(e));
    if (batch.size() == 20000 || made == n) {
      auto r = db::write_document_batch(app.db(), folder, batch);
      if (!r) throw std::runtime_error(r.error().text());
      batch.clear();
    }
  }
  const double write_s = ms_since(t) / 1000.0;
  const auto t2 = Clock::now();
  app.optimize();
  std::printf("[bench] %u names written in %.1f s (batches of 20,000), full-text index optimized in %.1f s; %.0f MiB\n",
              n, write_s, ms_since(t2) / 1000.0, app.size_mib());
  std::fflush(stdout);
  return g_current;
}

bool recoll_installed() {
  static const bool yes = run_program({"recollindex", "-h"}) != 127 && run_program({"recollq", "-h"}) != 127;
  return yes;
}

double g_our_index_s = 0;
double g_recoll_index_s = 0;

Collection& recoll_collection(std::uint32_t docs) {
  const auto key = fmt::format("recoll-{}", docs);
  if (g_current.key == key) return g_current;
  drop_current();
  g_current.key = key;
  g_current.app = std::make_unique<App>(key);
  g_current.files = bench_root() / fmt::format("files-{}", docs);
  g_current.recoll_conf = bench_root() / fmt::format("recoll-{}", docs);
  auto t = Clock::now();
  g_current.file_kinds = bench::write_collection_files(g_current.files, docs);
  std::printf("[bench] %u text files written in %.1f s\n", docs, ms_since(t) / 1000.0);
  // Our folder job, as "add_folder" runs it.
  auto& app = *g_current.app;
  const auto folder = app.add_folder(g_current.files.string());
  if (!indexer::try_claim_job()) throw std::runtime_error("the job slot is taken");
  indexer::set_job_folder(folder);
  t = Clock::now();
  indexer::add_folder_job(indexer::JobEnv{app.state->db, nullptr, nullptr, nullptr}, folder, g_current.files.string());
  g_our_index_s = ms_since(t) / 1000.0;
  // recollindex with a fresh configuration over the same folder.
  fs::create_directories(g_current.recoll_conf);
  std::ofstream(g_current.recoll_conf / "recoll.conf") << "topdirs = " << g_current.files.string() << "\nloglevel = 1\n";
  t = Clock::now();
  run_program({"recollindex", "-c", g_current.recoll_conf.string()});
  g_recoll_index_s = ms_since(t) / 1000.0;
  std::printf("[bench] indexed: our folder job %.1f s, recollindex %.1f s\n", g_our_index_s, g_recoll_index_s);
  std::fflush(stdout);
  return g_current;
}

// ---- the rows -----------------------------------------------------------------------------

Truth content_truth(const bench::KindRecord& record, int kind) {
  return {record.count(kind), [&record, kind](const Json& hit) { return record.holds(hit.value("id", std::int64_t{0}), kind); }};
}

void BM_content(benchmark::State& state) {
  const auto docs = static_cast<std::uint32_t>(state.range(0));
  const int kind = static_cast<int>(state.range(1));
  auto& c = content_collection(docs);
  const std::string box = bench::kKinds[kind].query;
  time_row(state, *c.app, Row{"content", bench::kKinds[kind].label, docs, 0, {}, {}}, box, content_truth(c.content, kind),
           fts_baseline(c.app->db(), box));
}

const char* const kNameQueries[] = {"r", "re", "report", "ext:pdf"};

// What a name query must find (the rule of e2e/bench-million.mjs for mode "all", which is the
// name stores' rule): the extension filter, files of that extension; any other word, the
// titles (a file's name without its extension) that hold it, one letter included.
bool name_matches(const Collection::Name& e, std::string_view q) {
  if (q.starts_with("ext:")) return !e.is_dir && e.ext == q.substr(4);
  return e.title_lower.find(q) != std::string::npos;
}

void BM_names(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const std::string box = kNameQueries[state.range(1)];
  auto& c = names_collection(n);
  Truth truth;
  for (const auto& e : c.names) truth.count += !e.title_lower.empty() && name_matches(e, box);
  truth.row_ok = [&c, box](const Json& hit) {
    const auto id = hit.value("id", std::int64_t{0});
    return id > 0 && id < static_cast<std::int64_t>(c.names.size()) && name_matches(c.names[static_cast<std::size_t>(id)], box);
  };
  Baseline base = fts_baseline(c.app->db(), box);
  if (box.starts_with("ext:")) {
    base = {"SELECT id FROM documents WHERE ext = ?1 AND is_dir = 0 LIMIT 300",
            "SELECT count(*) FROM documents WHERE ext = ?1 AND is_dir = 0", box.substr(4)};
  }
  time_row(state, *c.app, Row{"names", box == "ext:pdf" ? "extension filter (pdf)" : "\"" + box + "\"", n, 0, {}, {}}, box,
           truth, base);
}

// One recollq process: the exact count and the first 300 rows.
std::int64_t recollq(const fs::path& conf, const std::string& query, std::size_t* rows) {
  std::string out;
  run_program({"recollq", "-c", conf.string(), "-E", "-n", "300", query}, &out);
  std::int64_t n = -1;
  if (const auto at = out.find(" results"); at != std::string::npos) {
    auto start = out.rfind('\n', at);
    n = std::atoll(out.c_str() + (start == std::string::npos ? 0 : start + 1));
  }
  if (rows) {
    *rows = 0;
    for (std::size_t p = out.find("[file://"); p != std::string::npos; p = out.find("[file://", p + 1)) ++*rows;
  }
  return n;
}

void BM_against_recoll(benchmark::State& state) {
  const auto docs = static_cast<std::uint32_t>(state.range(0));
  const int kind = static_cast<int>(state.range(1));
  if (!recoll_installed()) {
    state.SkipWithError("recollindex or recollq is not installed (apt-get install recoll)");
    return;
  }
  auto& c = recoll_collection(docs);
  const std::string box = bench::kKinds[kind].query;
  Truth truth;
  for (const auto k : c.file_kinds) truth.count += (k >> kind) & 1;
  truth.row_ok = [&c, kind](const Json& hit) {
    const auto n = bench::doc_number_of(hit.value("path", std::string()));
    return n >= 0 && n < static_cast<std::int64_t>(c.file_kinds.size()) && ((c.file_kinds[static_cast<std::size_t>(n)] >> kind) & 1);
  };
  std::int64_t recoll_count = -1;
  std::size_t recoll_rows = 0;
  const auto conf = c.recoll_conf;
  auto extra = [&] {
    const auto t = Clock::now();
    recoll_count = recollq(conf, box, &recoll_rows);
    return ms_since(t);
  };
  Row row{"recoll", bench::kKinds[kind].label, docs, 0, {}, {}};
  time_row(state, *c.app, std::move(row), box, truth, fts_baseline(c.app->db(), box), extra);
  if (!g_rows.empty() && g_rows.back().table == "recoll" && g_rows.back().kind == bench::kKinds[kind].label) {
    g_rows.back().note += fmt::format(" recollq count {}, {} rows", recoll_count, recoll_rows);
  }
}

// ---- the table ----------------------------------------------------------------------------

std::string pq(const std::vector<double>& v) {
  auto f = [](double x) { return x >= 100 ? fmt::format("{:.0f}", x) : fmt::format("{:.1f}", x); };
  return fmt::format("{:>6} / {:<6}", f(quantile(v, 0.5)), f(quantile(v, 0.95)));
}

std::string ratio(const std::vector<double>& a, const std::vector<double>& b) {
  const double b50 = quantile(b, 0.5), b95 = quantile(b, 0.95);
  if (b50 <= 0 || b95 <= 0) return "-";
  return fmt::format("{:.1f}x / {:.1f}x", quantile(a, 0.5) / b50, quantile(a, 0.95) / b95);
}

// The machine's load average (1, 5 and 15 minutes), as /proc/loadavg gives it.
std::string load_average() {
  std::string text;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    char buf[128] = {};
    if (std::fgets(buf, sizeof buf, f)) text = buf;
    std::fclose(f);
  }
  std::istringstream in(text);
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

void print_tables(const std::string& load_at_start) {
  std::printf("\nms, p50 / p95 of %d rounds; total = page + count of the same round; ratio = total over the "
              "baseline's total (p50 / p95); load average %s at the start, %s at the end\n",
              kRounds, load_at_start.c_str(), load_average().c_str());
  const char* const head = "{:<24} {:>9} {:>8}  {:<15} {:<15} {:<15} {:<15} {}\n";
  for (const char* table : {"content", "names"}) {
    if (std::none_of(g_rows.begin(), g_rows.end(), [&](const Row& r) { return r.table == table; })) continue;
    std::printf("\n%s\n", std::string(table) == "content" ? "Content (baseline: FTS5 MATCH LIMIT 300 + count(*))"
                                                          : "Names, a folder on the SQLite road (baseline: FTS5 MATCH, or "
                                                            "the documents statements for the filter)");
    std::fputs(fmt::format(fmt::runtime(head), "kind", "size", "matches", "page", "count", "total", "baseline", "ratio").c_str(), stdout);
    for (const auto& r : g_rows) {
      if (r.table != table) continue;
      std::fputs(fmt::format(fmt::runtime(head), r.kind, r.size, r.matches, pq(r.f.page), pq(r.f.count), pq(r.f.total),
                             pq(r.f.base_total), ratio(r.f.total, r.f.base_total) + r.note)
                     .c_str(),
                 stdout);
    }
  }
  bool recoll = false;
  for (const auto& r : g_rows) recoll = recoll || r.table == "recoll";
  if (!recoll) return;
  std::printf("\nAgainst recollq (one process: exact count and first 300, process start included); indexing: our "
              "folder job %.1f s, recollindex %.1f s\n",
              g_our_index_s, g_recoll_index_s);
  const char* const head2 = "{:<24} {:>9} {:>8}  {:<15} {:<15} {:<15} {:<15} {}\n";
  std::fputs(fmt::format(fmt::runtime(head2), "kind", "size", "matches", "ours: total", "baseline", "recollq", "ours/recollq", "").c_str(),
             stdout);
  for (const auto& r : g_rows) {
    if (r.table != "recoll") continue;
    std::fputs(fmt::format(fmt::runtime(head2), r.kind, r.size, r.matches, pq(r.f.total), pq(r.f.base_total), pq(r.f.other),
                           ratio(r.f.total, r.f.other), r.note)
                   .c_str(),
               stdout);
  }
}

void rounds(benchmark::internal::Benchmark* b) {
  b->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);
}

void register_rows() {
  for (const auto docs : sizes_from_env("SORVIK_BENCH_DOCS", {100000, 1000000})) {
    for (int k = 0; k < bench::kKindCount; ++k) {
      benchmark::RegisterBenchmark("BM_content", BM_content)->Args({docs, k})->ArgNames({"docs", "kind"})->Apply(rounds);
    }
  }
  for (const auto n : sizes_from_env("SORVIK_BENCH_NAMES", {300000, 1000000})) {
    for (int q = 0; q < 4; ++q) benchmark::RegisterBenchmark("BM_names", BM_names)->Args({n, q})->ArgNames({"names", "query"})->Apply(rounds);
  }
  for (const auto docs : sizes_from_env("SORVIK_BENCH_RECOLL_DOCS", {50000})) {
    for (int k = 0; k < bench::kKindCount; ++k) {
      benchmark::RegisterBenchmark("BM_against_recoll", BM_against_recoll)->Args({docs, k})->ArgNames({"docs", "kind"})->Apply(rounds);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = sorvik::extract::run_extract_worker_if_asked(argc, argv)) return *code;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  sorvik::names::install_db_link();
  register_rows();
  const std::string load_at_start = load_average();
  // The search's own log lines (one per query) go to a file, so the table stays readable; its
  // end is shown when an answer was wrong.
  const fs::path log = bench_root() / "stderr.log";
  const int saved_stderr = ::dup(2);
  if (std::FILE* f = std::fopen(log.c_str(), "w")) {
    ::dup2(fileno(f), 2);
    std::fclose(f);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  drop_current();
  ::dup2(saved_stderr, 2);
  print_tables(load_at_start);
  if (g_wrong) {
    std::fputs("\nWRONG ANSWERS: see the errors above; the end of standard error:\n", stderr);
    std::string tail;
    run_program({"tail", "-n", "40", log.string()}, &tail);
    std::fputs(tail.c_str(), stderr);
  }
  std::error_code ec;
  fs::remove_all(bench_root(), ec);
  return g_wrong ? 1 : 0;
}
