// A drive root of 1,000,000 entries as the disk road leaves it: a generated scan listing (a
// folder tree shaped like a drive, names of one to three words, some Korean, common
// extensions) installed as the drive's name store by `run_disk_road`, with its store file.
// Then, in the same rounds, the whole "search" command as the page sends it (through the
// command table: arguments decoded, name and content roads, the page of 300 rows turned into
// JSON) and the bare name-store count of the same query, the baseline; the ratio of their
// medians is reported. Everything lives in a temporary folder removed at exit.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "app/commands.h"
#include "core/app_state.h"
#include "core/context.h"
#include "core/process.h"
#include "core/runtime.h"
#include "core/state_store.h"
#include "db/db.h"
#include "db/folders.h"
#include "bench_app.h"
#include "drive_shape.h"
#include "indexer/disk_road.h"
#include "names/db_link.h"
#include "search/name_count.h"
#include "search/name_search.h"

namespace {

using namespace sorvik;
using bench::kEntries;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kRoot = "/mnt/drive/";
constexpr int kRounds = 25;

// A listing shaped like a drive: about one entry in ten a folder, parents drawn from recent
// folders so the tree has depth; each folder listed before what it holds.
volumes::ScanListing make_listing(std::uint32_t n) {
  std::mt19937 rng(42);
  volumes::ScanListing listing;
  listing.entries.reserve(n);
  std::vector<std::string> dirs;
  for (std::uint32_t i = 0; i < n; ++i) {
    const bool dir = i < 64 || rng() % 10 == 0;
    const std::string name = bench::drive_entry_name(rng, i, dir);
    const bool top = dirs.empty() || rng() % 200 == 0;
    std::string path = top ? std::string(kRoot) + name
                           : dirs[dirs.size() - 1 - rng() % std::min<std::size_t>(dirs.size(), 64)] + "/" + name;
    const auto mtime = 1'500'000'000 + static_cast<std::int64_t>(rng() % 200'000'000);
    listing.entries.push_back({path, dir ? 0 : rng() % 10'000'000, mtime, mtime, dir});
    if (dir) dirs.push_back(std::move(path));
  }
  return listing;
}

struct Drive {
  fs::path dir;
  AppContext ctx;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  double install_ms = 0;

  Drive() {
    dir = fs::temp_directory_path() / fmt::format("sorvik-bench-drive-{}", ::getpid());
    fs::create_directories(dir / "names");
    NAMES_DIR.set(dir / "names");
    names::install_db_link();
    bench::open_bench_app(ctx, state, dir, 1);
    const auto id = db::insert_folder(*state->db, kRoot);
    if (!id) throw std::runtime_error(id.error().text());

    auto listing = std::make_shared<volumes::ScanListing>(make_listing(kEntries));
    indexer::DiskSources sources;
    sources.journal_position = [](const std::string&) { return std::optional<volumes::JournalPosition>(); };
    sources.can_scan_in_process = [](const std::string&) { return false; };
    sources.scan_volume = [](const std::string&, bool, bool, const volumes::ScanProgress&) {
      return std::optional<names::NameStore>();
    };
    sources.service_scan = [listing](const std::string&, bool) { return std::optional(*listing); };
    sources.admin_helper_scan = [](const std::string&, bool, bool) { return std::optional<volumes::ScanListing>(); };
    const auto t0 = Clock::now();
    const auto counts = indexer::run_disk_road(state->db, *id, kRoot, ctx.shell, t0, sources);
    install_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!counts || counts->indexed < kEntries) throw std::runtime_error("the disk road installed no store");
  }
  ~Drive() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Drive& drive() {
  static Drive d;
  return d;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// range 0: the query's index. Each round runs the count, then the whole command.
void BM_search_against_count(benchmark::State& state) {
  static const char* const queries[] = {"re", "r"};
  const char* text = queries[state.range(0)];
  auto& d = drive();
  const auto* search = find_command("search");
  // Parsed as the page's request arrives (numbers read from text).
  const auto args = nlohmann::json::parse(fmt::format(R"({{"args": {{"query": "{}", "limit": 300}}}})", text));
  query::SearchQuery q;
  q.query = text;
  query::SearchQuery page = q;
  page.limit = 300;
  std::vector<double> search_ms, count_ms, page_ms;
  std::uint64_t matches = 0;
  std::size_t rows = 0;
  for (auto _ : state) {
    const auto c0 = Clock::now();
    matches = search::count_all_name_matches(q);
    const auto c1 = Clock::now();
    auto reply = search->handler(Call{d.ctx, args, "search"});
    const auto c2 = Clock::now();
    if (!reply) {
      state.SkipWithError(reply.error().text().c_str());
      break;
    }
    rows = reply->size();
    const auto p0 = Clock::now();
    benchmark::DoNotOptimize(search::search_names(page));
    page_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - p0).count());
    count_ms.push_back(std::chrono::duration<double, std::milli>(c1 - c0).count());
    search_ms.push_back(std::chrono::duration<double, std::milli>(c2 - c1).count());
    state.SetIterationTime(std::chrono::duration<double>(c2 - c1).count());
  }
  if (search_ms.empty()) return;
  if (rows != 300) state.SkipWithError(fmt::format("{} rows, want a full page of 300", rows).c_str());
  state.SetLabel(fmt::format("\"{}\"", text));
  state.counters["matches"] = static_cast<double>(matches);
  state.counters["count_ms"] = median(count_ms);
  state.counters["search_ms"] = median(search_ms);
  state.counters["name_page_ms"] = median(page_ms);
  state.counters["ratio"] = median(search_ms) / median(count_ms);
  state.counters["install_ms"] = d.install_ms;
}

BENCHMARK(BM_search_against_count)
    ->DenseRange(0, 1)
    ->ArgName("query(0=re,1=r)")
    ->Iterations(kRounds)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
