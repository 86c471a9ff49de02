// Name-index benchmarks on synthetic stores shaped like a real drive (a folder tree, realistic
// name lengths and extensions, ASCII and Korean names) of 1M and 10M entries: match counts
// with the global pool and with one thread, first pages of hits, memory and file size per
// entry, and saving and loading the store file (in this process, and in a fresh process as
// start-up loads it, at 1,000,000, 1,048,577 and 10,000,000 entries beside a bare
// decompression of the same file). A plain scan of the folded names is the memory-bound
// baseline the counts are compared with.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>

#include "search/name_count.h"
#include "names/finish.h"
#include "search/name_search.h"
#include "names/store_file.h"

namespace {

using namespace sorvik;

const char* kWords[] = {"report", "invoice", "photo", "IMG", "backup", "project", "draft", "final", "budget", "notes",
                        "Meeting", "summary", "data", "config", "setup", "readme", "index", "main", "test", "build",
                        "release", "archive", "scan", "resume", "Letter", "contract", "plan", "video", "music", "cache"};
const char* kKorean[] = {"보고서", "회의록", "사진", "계약서", "견적서", "자료", "문서", "기획안", "예산", "일정표"};
const char* kExt[] = {"txt", "pdf", "jpg", "png", "docx", "xlsx", "hwp", "mp4", "zip", "js", "cpp", "h", "json", "dll", "log"};

names::NameStore make_store(std::uint32_t n) {
  std::mt19937 rng(42);
  names::NameStore s("/mnt/data/", n);
  std::vector<std::uint32_t> dirs;
  std::string name;
  for (std::uint32_t i = 0; i < n; ++i) {
    const bool dir = i < 64 || rng() % 10 == 0;
    name.clear();
    const int parts = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < parts; ++k) {
      if (k) name += "_- "[rng() % 3];
      name += rng() % 8 == 0 ? kKorean[rng() % 10] : kWords[rng() % 30];
    }
    if (rng() % 3 == 0) name += std::to_string(rng() % 10000);
    if (!dir) name += std::string(".") + kExt[rng() % 15];
    // Parents come from recent folders so that the tree has depth.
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

const names::NameStore& store_of(std::uint32_t n) {
  static std::map<std::uint32_t, std::unique_ptr<names::NameStore>> stores;
  auto& slot = stores[n];
  if (!slot) slot = std::make_unique<names::NameStore>(make_store(n));
  return *slot;
}

search::SearchQuery query(std::string text) {
  search::SearchQuery q;
  q.query = std::move(text);
  return q;
}

// CPU seconds of the whole process (all threads), user and system.
double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs the body in an arena of `threads` threads (0: the pool's size). Besides wall time it
// reports the CPU time of all threads per iteration, which a loaded machine disturbs less.
void run(benchmark::State& state, int threads, const std::function<void()>& body) {
  tbb::task_arena arena(threads > 0 ? threads : tbb::task_arena::automatic);
  const double cpu0 = process_cpu_seconds();
  for (auto _ : state) arena.execute(body);
  const double cpu = process_cpu_seconds() - cpu0;
  state.counters["cores"] = std::thread::hardware_concurrency();
  state.counters["threads"] = arena.max_concurrency();
  state.counters["cpu_ms_all"] = state.iterations() ? cpu * 1000.0 / static_cast<double>(state.iterations()) : 0.0;
}

// Baseline: every folded name searched for two bytes, nothing else.
void BM_PlainScan(benchmark::State& state) {
  const auto& s = store_of(static_cast<std::uint32_t>(state.range(0)));
  run(state, static_cast<int>(state.range(1)), [&] {
    const auto n = tbb::parallel_reduce(
        tbb::blocked_range<std::uint32_t>(0, s.count(), 32767), std::uint64_t{0},
        [&](const tbb::blocked_range<std::uint32_t>& r, std::uint64_t acc) {
          for (auto i = r.begin(); i != r.end(); ++i) {
            const auto f = s.folded_name(i);
            acc += memmem(f.data(), f.size(), "re", 2) != nullptr;
          }
          return acc;
        },
        std::plus<>());
    benchmark::DoNotOptimize(n);
  });
}

void BM_Count(benchmark::State& state, search::SearchQuery q) {
  const auto& s = store_of(static_cast<std::uint32_t>(state.range(0)));
  std::uint64_t matches = 0;
  run(state, static_cast<int>(state.range(1)), [&] { matches = search::count_name_matches(s, q); });
  state.counters["matches"] = static_cast<double>(matches);
}

void BM_FirstPage(benchmark::State& state, std::string sort) {
  const auto& s = store_of(static_cast<std::uint32_t>(state.range(0)));
  auto q = query("re");
  q.sort = query::sort_key_of(sort);
  q.limit = 100;
  run(state, static_cast<int>(state.range(1)), [&] { benchmark::DoNotOptimize(search::search_name_index(s, q)); });
}

void BM_Memory(benchmark::State& state) {
  const auto& s = store_of(static_cast<std::uint32_t>(state.range(0)));
  const auto path = std::filesystem::temp_directory_path() / "bench_names_size.names";
  for (auto _ : state) (void)names::write_name_store(s, path, "");
  state.counters["mem_bytes_per_entry"] = static_cast<double>(s.memory_bytes()) / s.count();
  state.counters["file_bytes_per_entry"] = static_cast<double>(std::filesystem::file_size(path)) / s.count();
  std::filesystem::remove(path);
}

void BM_Load(benchmark::State& state) {
  const auto& s = store_of(static_cast<std::uint32_t>(state.range(0)));
  const auto path = std::filesystem::temp_directory_path() / "bench_names_load.names";
  (void)names::write_name_store(s, path, "");
  run(state, 0, [&] {
    auto loaded = names::read_name_store_file(path);
    if (!loaded) state.SkipWithError(loaded.error().text().c_str());
    benchmark::DoNotOptimize(loaded);
  });
  std::filesystem::remove(path);
}

// The process's resident memory in KiB (VmRSS), 0 when unknown.
unsigned long long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// In a child process: load the store file (or only decompress it) and print the milliseconds,
// the entries (or bytes) read and the resident memory at the end.
int child_main(const char* mode, const char* path) {
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t n = 0;
  std::optional<names::LoadedStore> kept;  // alive until the resident memory is read
  if (std::strcmp(mode, "--load-child") == 0) {
    auto loaded = names::read_name_store_file(path);
    if (!loaded) {
      std::fprintf(stderr, "load failed: %s\n", loaded.error().text().c_str());
      return 1;
    }
    n = loaded->store.count();
    kept = std::move(*loaded);
  } else {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> chunk(1 << 20), out(1 << 20);
    ZSTD_DCtx* d = ZSTD_createDCtx();
    in.ignore(8);
    // Frame after frame; the 8 bytes that end a grouped file are no frame and end the run.
    bool ended = false;
    while (in && !ended) {
      in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      ZSTD_inBuffer ib{chunk.data(), static_cast<std::size_t>(in.gcount()), 0};
      while (ib.pos < ib.size && !ended) {
        ZSTD_outBuffer ob{out.data(), out.size(), 0};
        const std::size_t r = ZSTD_decompressStream(d, &ob, &ib);
        n += ob.pos;
        ended = ZSTD_isError(r);
      }
    }
    ZSTD_freeDCtx(d);
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.3f %llu %llu\n", ms, static_cast<unsigned long long>(n), resident_kib());
  return 0;
}

// One child run of `mode` over the file: milliseconds (negative on failure) and resident KiB.
struct ChildRun {
  double ms = -1;
  double rss_kib = 0;
};
ChildRun run_child(const char* mode, const std::filesystem::path& file) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::execl("/proc/self/exe", "bench_names", mode, file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[128] = {};
  const auto got = ::read(fds[0], buf, sizeof(buf) - 1);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (got <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  ChildRun run;
  unsigned long long n = 0, rss = 0;
  if (std::sscanf(buf, "%lf %llu %llu", &run.ms, &n, &rss) != 3) return {};
  run.rss_kib = static_cast<double>(rss);
  return run;
}

// Load in a fresh process, as start-up does: median of five children, beside a bare
// decompression of the same file (also in fresh processes), the floor of any loader.
void BM_LoadFreshProcess(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const auto path = std::filesystem::temp_directory_path() / fmt::format("bench_names_fresh_{}.names", ::getpid());
  {
    const auto s = make_store(n);
    (void)names::write_name_store(s, path, "");
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<double> load, inflate, rss;
  for (auto _ : state) {
    for (int k = 0; k < 5; ++k) {
      const ChildRun loaded = run_child("--load-child", path);
      load.push_back(loaded.ms);
      rss.push_back(loaded.rss_kib);
      inflate.push_back(run_child("--decompress-child", path).ms);
    }
  }
  std::filesystem::remove(path);
  if (*std::min_element(load.begin(), load.end()) < 0) {
    state.SkipWithError("a child load failed");
    return;
  }
  state.counters["load_ms"] = median(load);
  state.counters["decompress_ms"] = median(inflate);
  state.counters["ms_per_M_entries"] = median(load) * 1e6 / n;
  state.counters["load_over_decompress"] = median(load) / median(inflate);
  // Resident memory of a loading child after the load, per entry (the process's own share
  // included: about 10 MiB).
  state.counters["rss_bytes_per_entry"] = median(rss) * 1024 / n;
}

void counts(benchmark::internal::Benchmark* b) {
  for (std::int64_t n : {1'000'000, 10'000'000}) {
    for (std::int64_t t : {0, 1}) b->Args({n, t});
  }
  b->Unit(benchmark::kMillisecond)->ArgNames({"entries", "threads(0=pool)"});
}

void register_all() {
  benchmark::RegisterBenchmark("plain_scan", BM_PlainScan)->Apply(counts);
  auto ext = query("");
  ext.ext_filter = {"pdf"};
  const std::pair<const char*, search::SearchQuery> cases[] = {
      {"count/two_letters", query("re")},
      {"count/five_letters", query("budge")},
      {"count/korean", query("보고")},
      {"count/ext_filter", ext},
      {"count/wildcard", query("re%t?")},
  };
  for (const auto& [name, q] : cases) {
    benchmark::RegisterBenchmark(name, [q = q](benchmark::State& st) { BM_Count(st, q); })->Apply(counts);
  }
  for (const char* sort : {"relevance", "name"}) {
    benchmark::RegisterBenchmark((std::string("first_page/") + sort).c_str(),
                                 [sort](benchmark::State& st) { BM_FirstPage(st, sort); })
        ->Apply(counts);
  }
  benchmark::RegisterBenchmark("memory_and_save", BM_Memory)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::RegisterBenchmark("load", BM_Load)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(5);
  benchmark::RegisterBenchmark("load_fresh_process", BM_LoadFreshProcess)
      ->Arg(1'000'000)
      ->Arg(1'048'577)
      ->Arg(10'000'000)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strncmp(argv[1], "--", 2) == 0 && std::strstr(argv[1], "-child")) return child_main(argv[1], argv[2]);
  // For profiling a load by hand: bench_names --write-store N FILE, then --load-child FILE.
  if (argc == 4 && std::strcmp(argv[1], "--write-store") == 0) {
    const auto st = names::write_name_store(make_store(static_cast<std::uint32_t>(std::stoul(argv[2]))), argv[3], "");
    return st ? 0 : 1;
  }
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
