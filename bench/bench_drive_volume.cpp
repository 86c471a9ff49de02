// A real drive of 1,000,000 entries, end to end: a generated tree on a loop-mounted ext4
// volume, added through the "add_folder" command as the page sends it (the mount point in its
// drive form), then, in one run and against updatedb and plocate over the same volume: the
// job's time to a searchable store, the as-you-type first page (the "search" command, limit
// 300) and count ("search_count") for "r", "re", "report" and "보고", and the resident memory
// right after the job and after a restart (a second set-up over the same data folder, whose
// comparison with the disk runs before it is measured). Needs root (mkfs, mount); everything
// lives in a temporary folder unmounted and removed at exit. SORVIK_BENCH_ENTRIES changes the
// size (a quick try of the benchmark itself).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "app/commands.h"
#include "app/startup_tasks.h"
#include "core/app_state.h"
#include "core/context.h"
#include "core/memory.h"
#include "core/process.h"
#include "core/runtime.h"
#include "core/state_store.h"
#include "db/db.h"
#include "bench_app.h"
#include "drive_shape.h"
#include "names/db_link.h"
#include "names/registry.h"
#include "names/store_file.h"
#include "platform/spawn/spawn.h"

namespace {

using namespace sorvik;
using bench::kEntries;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void run_or_throw(const std::string& program, const std::vector<std::string>& args) {
  auto r = spawn::run_program(program, args, {std::chrono::seconds(600)});
  if (!r || r->exit_code != 0) throw std::runtime_error(fmt::format("{} failed", program));
}

// The tree: about one entry in ten a folder, parents drawn from recent folders, empty files.
void make_tree(const fs::path& root, std::uint32_t n) {
  std::mt19937 rng(42);
  std::vector<std::string> dirs;
  for (std::uint32_t i = 0; i < n; ++i) {
    const bool dir = i < 64 || rng() % 10 == 0;
    const std::string name = bench::drive_entry_name(rng, i, dir);
    // Parents drawn from recent folders make deep chains: under a folder whose path grew long
    // the entry starts again at the top, so that every entry can be made.
    const std::string* parent = dirs.empty() || rng() % 200 == 0
                                    ? nullptr
                                    : &dirs[dirs.size() - 1 - rng() % std::min<std::size_t>(dirs.size(), 64)];
    if (parent && parent->size() > 1024) parent = nullptr;
    const std::string path = parent ? *parent + "/" + name : (root / name).string();
    if (dir) {
      ::mkdir(path.c_str(), 0755);
      dirs.push_back(path);
    } else {
      const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
  }
}

struct Volume {
  fs::path dir;
  fs::path mount;
  bool mounted = false;
  double tree_ms = 0;

  Volume() {
    dir = fs::temp_directory_path() / fmt::format("sorvik-bench-volume-{}", ::getpid());
    mount = dir / "drive";
    fs::create_directories(mount);
    const auto image = (dir / "vol.img").string();
    {
      std::FILE* f = std::fopen(image.c_str(), "w");
      if (f) std::fclose(f);
    }
    fs::resize_file(image, std::uint64_t{3} << 30);
    run_or_throw("mkfs.ext4", {"-q", "-F", "-N", std::to_string(kEntries + 100'000), image});
    run_or_throw("mount", {"-o", "loop", image, mount.string()});
    mounted = true;
    const auto t0 = Clock::now();
    make_tree(mount, kEntries);
    ::sync();
    tree_ms = ms_since(t0);
  }
  ~Volume() {
    if (mounted) ::umount2(mount.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// One instance of the program's state over the data folder.
struct App {
  AppContext ctx;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();

  explicit App(const fs::path& data) {
    bench::open_bench_app(ctx, state, data, 2);
  }
  nlohmann::ordered_json call(const char* name, const nlohmann::json& args) {
    auto reply = find_command(name)->handler(Call{ctx, args, name});
    if (!reply) throw std::runtime_error(fmt::format("{}: {}", name, reply.error().text()));
    return *reply;
  }
  // Closing: stores saved, watchers stopped, nothing loaded.
  void close() {
    names::save_dirty_name_indexes();
    std::unordered_map<std::int64_t, std::shared_ptr<watcher::WatcherEntry>> stopped;
    {
      std::lock_guard lock(state->watchers->mu);
      stopped.swap(state->watchers->entries);
    }
    stopped.clear();
    ctx.runtime->drain();
    names::clear_name_indexes();
  }
};

struct Timed {
  double ms = 0;
  std::string out;
};
Timed timed_run(const std::string& program, const std::vector<std::string>& args) {
  const auto t0 = Clock::now();
  auto r = spawn::run_program(program, args, {std::chrono::seconds(600), spawn::AtTimeout::Kill, true});
  Timed t{ms_since(t0), r ? r->out : ""};
  return t;
}

void BM_drive_volume(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root (mkfs, mount)");
    return;
  }
  map_large_blocks();  // as the program does at start
  for (auto _ : state) {
    Volume vol;
    const fs::path data = vol.dir / "data";
    fs::create_directories(data / "names");
    NAMES_DIR.set(data / "names");
    names::install_db_link();
    const std::string drive = vol.mount.string() + "/";
    std::string table = fmt::format("entries {} (tree made in {:.0f} ms)\n\n", kEntries, vol.tree_ms);

    // The baseline: updatedb over the same volume, then plocate's page and count.
    const std::string plocate_db = (vol.dir / "plocate.db").string();
    const auto updatedb = timed_run("updatedb", {"-l", "0", "-U", vol.mount.string(), "-o", plocate_db});

    double job_ms = 0, job_rss = 0, restart_ms = 0, restart_rss = 0;
    {
      App app(data);
      const auto t0 = Clock::now();
      app.call("add_folder", {{"path", drive}});
      app.ctx.runtime->drain();
      job_ms = ms_since(t0);
      give_back_free_memory();
      job_rss = static_cast<double>(resident_bytes()) / (1 << 20);
      table += fmt::format("| step | Sorvik | updatedb + plocate |\n|---|---|---|\n");
      table += fmt::format("| job to a searchable store | {:.0f} ms | {:.0f} ms (updatedb) |\n", job_ms, updatedb.ms);
      for (const char* q : {"r", "re", "report", "보고"}) {
        const auto args = nlohmann::json::parse(fmt::format(R"({{"args": {{"query": "{}", "limit": 300}}}})", q));
        const auto p0 = Clock::now();
        const auto page = app.call("search", args);
        const double page_ms = ms_since(p0);
        const auto c0 = Clock::now();
        const auto count = app.call("search_count", args);
        const double count_ms = ms_since(c0);
        const auto pl_page = timed_run("plocate", {"-d", plocate_db, "-i", "-b", "-l", "300", q});
        const auto pl_count = timed_run("plocate", {"-d", plocate_db, "-i", "-b", "-c", q});
        table += fmt::format(
            "| \"{}\" first page ({} rows) / count ({}) | {:.1f} / {:.1f} ms | {:.1f} / {:.1f} ms (count {}) |\n", q,
            page.size(), count.dump(), page_ms, count_ms, pl_page.ms, pl_count.ms,
            pl_count.out.substr(0, pl_count.out.find('\n')));
      }
      app.close();
      app.state->db.reset();
    }
    {
      App again(data);
      const auto t0 = Clock::now();
      folder_setup(again.ctx, again.state->db, again.state->watchers, NamesLoadingTicket::raise());
      again.ctx.runtime->drain();
      restart_ms = ms_since(t0);
      give_back_free_memory();
      restart_rss = static_cast<double>(resident_bytes()) / (1 << 20);
      again.close();
    }
    table += fmt::format("| resident after the job | {:.0f} MiB | |\n", job_rss);
    table += fmt::format("| restart (load and comparison with the disk) | {:.0f} ms | |\n", restart_ms);
    table +=
        fmt::format("| resident after the restart | {:.0f} MiB ({:.2f}x) | |\n", restart_rss, restart_rss / job_rss);
    std::fputs(table.c_str(), stdout);
    state.counters["job_ms"] = job_ms;
    state.counters["updatedb_ms"] = updatedb.ms;
    state.counters["rss_job_mib"] = job_rss;
    state.counters["rss_restart_mib"] = restart_rss;
    state.counters["restart_ratio"] = restart_rss / job_rss;
  }
}

BENCHMARK(BM_drive_volume)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
