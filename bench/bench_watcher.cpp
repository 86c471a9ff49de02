// How soon a watched folder's changes reach the page while files keep coming: the time from the
// first file of a steady stream (a new file every 100 ms, no pause) to the first
// "watcher-change", against the time from one file written in a quiet folder to its
// "watcher-change" in the same run (the baseline). A watcher that hands each change on once it is
// the debounce (250 ms) old stays near a ratio of 1; one that waited for a quiet tree would wait
// for the end of the stream (here 100 files, 10 s). The folders live in a temporary folder.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bench_app.h"
#include "db/folders.h"
#include "extract/worker_main.h"
#include "indexer/runner.h"
#include "indexer/watching.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kStreamFiles = 100;
constexpr auto kStreamStep = std::chrono::milliseconds(100);

// A shell that notes when the first "watcher-change" came.
class ChangeClock final : public sorvik::NullShell {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json&) override {
    if (event != "watcher-change") return;
    std::lock_guard lock(mu_);
    if (!first_) first_ = Clock::now();
    cv_.notify_all();
  }
  void reset() {
    std::lock_guard lock(mu_);
    first_.reset();
  }
  // The first change, waited for at most a minute.
  std::optional<Clock::time_point> first() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::minutes(1), [&] { return first_.has_value(); });
    return first_;
  }

 private:
  std::mutex mu_;  // guards first_
  std::condition_variable cv_;
  std::optional<Clock::time_point> first_;
};

struct Watched {
  fs::path data = fs::temp_directory_path() / fmt::format("sorvik-bench-watcher-{}", ::getpid());
  std::shared_ptr<sorvik::AppState> state = std::make_shared<sorvik::AppState>();
  sorvik::AppContext ctx;
  std::shared_ptr<ChangeClock> shell = std::make_shared<ChangeClock>();
  int folders = 0;

  Watched() {
    fs::remove_all(data);
    fs::create_directories(data);
    sorvik::bench::open_bench_app(ctx, state, data, 2);
    ctx.shell = shell;
  }
  ~Watched() {
    decltype(state->watchers->entries) stopped;  // they stop outside the map's lock
    {
      std::lock_guard lock(state->watchers->mu);
      stopped.swap(state->watchers->entries);
    }
    stopped.clear();
    fs::remove_all(data);
  }

  // A new registered and watched folder.
  fs::path folder() {
    const fs::path dir = data / fmt::format("w{}", folders++);
    fs::create_directories(dir);
    const auto id = sorvik::db::insert_folder(*state->db, dir.string());
    if (!id) throw std::runtime_error(id.error().text());
    const sorvik::indexer::JobEnv env{state->db, state->watchers, shell, ctx.runtime};
    (void)sorvik::indexer::ensure_watching(env, *id, dir.string());
    return dir;
  }

  // Milliseconds from the first file written into a fresh folder to its first change; a stream
  // goes on writing until that change came.
  double first_change_ms(bool stream) {
    const fs::path dir = folder();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the watch is in place
    shell->reset();
    std::atomic<bool> heard{false};
    const auto start = Clock::now();
    std::thread writer([&] {
      for (int i = 0; i < (stream ? kStreamFiles : 1) && !heard.load(); ++i) {
        std::ofstream(dir / fmt::format("f{}.txt", i)) << "stream words";
        std::this_thread::sleep_for(kStreamStep);
      }
    });
    const auto first = shell->first();
    heard.store(true);
    writer.join();
    if (!first) return 60'000.0;
    return std::chrono::duration<double, std::milli>(*first - start).count();
  }
};

void BM_FirstChangeDuringAStream(benchmark::State& state) {
  Watched w;
  double quiet = 0, stream = 0;
  for (auto _ : state) {
    quiet += w.first_change_ms(false);
    stream += w.first_change_ms(true);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["quiet_ms"] = quiet / n;
  state.counters["stream_ms"] = stream / n;
  state.counters["stream_to_quiet"] = stream / quiet;
}
BENCHMARK(BM_FirstChangeDuringAStream)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The text of the files is read in helper processes: this same executable, asked to be one.
  if (auto code = sorvik::extract::run_extract_worker_if_asked(argc, argv)) return *code;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
