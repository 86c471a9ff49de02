// Volume scanning benchmarks at 1M entries (SORVIK_BENCH_ENTRIES to change):
//  - NTFS: the master-file-table scan of an image written by the fixture maker, with the
//    parallel parsers and with one, to a searchable store; baseline: the parallel walk of the
//    same tree through its ntfs-3g (FUSE) mount.
//  - ext4: the one-pass scan of a tree on a loop-mounted ext4 image (a folder tree under
//    $TMPDIR when mounting is not possible) to a searchable store; baseline: updatedb of plocate
//    over the same tree.
// Each scan runs three times warm and keeps its best; ratios are printed at the end. Images
// and trees go to $TMPDIR and are removed at the end (SORVIK_BENCH_KEEP=1 keeps the NTFS image
// for the next run).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ntfs_fixture/ntfs_image.h"
#include "volumes/volumes.h"

namespace {

namespace fs = std::filesystem;
using namespace sorvik;
using Clock = std::chrono::steady_clock;

// POSIX leaves this declaration to the program; run() hands it on so that started tools inherit
// the environment.
extern "C" char** environ;

// Both the NTFS image and the ext4 tree take their file count from here, so the two halves measure
// the same size. Text that is not a number parses as 0.
std::uint64_t entry_count() {
  const char* v = std::getenv("SORVIK_BENCH_ENTRIES");
  return v != nullptr ? std::strtoull(v, nullptr, 10) : 1000000;
}

// A folder of its own under the temporary directory, because the clean-up goes through everything
// in it.
fs::path work_dir() {
  const char* t = std::getenv("TMPDIR");
  return fs::path(t != nullptr ? t : "/tmp") / "sorvik-bench-volumes";
}

// Starts a tool found through PATH and waits for it. Returns its exit code, or -1 when it could
// not be started or was ended by a signal, so callers only compare with 0.
int run(const std::vector<std::string>& args) {
  // posix_spawnp takes mutable char pointers, hence the copy. The pointers in argv point into
  // these strings, so `a` must stay unchanged until the spawn.
  std::vector<std::string> a = args;
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is dropped, which keeps tool chatter out of the benchmark table; error
  // messages still reach the terminal.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Peak resident memory since the last reset, in MiB.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
// The kernel gives VmHWM in KiB: "VmHWM:  204800 kB" yields 200. stod skips the leading blanks and
// stops at the unit. Returns 0 when the line is not found.
double peak_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Folders of 100 files each, names shaped like a user's files.
std::string dir_name(std::uint64_t d) { return fmt::format("folder-{:05}", d); }
std::string file_name(std::uint64_t i) {
  static const char* kinds[] = {"report", "photo", "invoice", "보고서", "notes", "draft", "backup", "IMG"};
  static const char* ext[] = {"txt", "pdf", "jpg", "docx", "xlsx", "zip"};
  return fmt::format("{}_{}.{}", kinds[i % 8], i, ext[i % 6]);
}

struct Results {
  std::map<std::string, double> best_ms;
  // Unlike best_ms this is assigned directly, so it holds the value of the last run, not of the
  // fastest.
  std::map<std::string, double> peak;
  void note(const std::string& what, double ms) {
    auto it = best_ms.find(what);
    if (it == best_ms.end() || ms < it->second) best_ms[what] = ms;
  }
};
Results& results() {
  static Results r;
  return r;
}

// ---- NTFS ----

struct NtfsSetup {
  std::string image;
  fs::path mount;
  bool mounted = false;
  std::uint64_t entries = 0;
};

NtfsSetup* g_ntfs = nullptr;  // set once the image is made (so the clean-up knows)

// Builds and mounts the image on the first call; later calls get the same setup. A failure to
// write the image ends the program, while a failed mount only leaves `mounted` false, since the
// MFT scan reads the image file itself.
NtfsSetup& ntfs() {
  static NtfsSetup s = [] {
    NtfsSetup n;
    n.entries = entry_count();
    fs::create_directories(work_dir());
    // The entry count is part of the name, so a kept image is reused only by a run of the same
    // size.
    n.image = (work_dir() / fmt::format("ntfs-{}.img", n.entries)).string();
    if (!fs::exists(n.image)) {
      std::string error;
      fixtures::ImageOptions o;
      // Grows with the entries: 1,000,000 of them give 2,600,000,000 bytes plus 128 MiB.
      o.size_bytes = n.entries * 2600 + (128ull << 20);
      const auto t0 = Clock::now();
      auto ok = fixtures::make_ntfs_image(n.image + ".part", o, error);
      auto img = ok ? fixtures::NtfsImage::open(n.image + ".part", error) : nullptr;
      for (std::uint64_t i = 0, d = 0; img && i < n.entries; ++i) {
        // Each hundredth file opens a new folder: i = 200 makes folder-00002, which then takes
        // files 200 to 299.
        if (i % 100 == 0 && !img->mkdir(dir_name(d = i / 100))) break;
        if (!img->add_file(dir_name(d) + "/" + file_name(i), i % 100000)) break;
      }
      if (!img || !img->close()) {
        std::fprintf(stderr, "NTFS image: %s\n", img ? img->error().c_str() : error.c_str());
        std::exit(1);
      }
      // The final name appears only after a successful close, so an interrupted run leaves a .part
      // file that the exists() check above does not take for a finished image.
      fs::rename(n.image + ".part", n.image);
      std::fprintf(stderr, "NTFS image of %llu entries written in %.1f s\n",
                   static_cast<unsigned long long>(n.entries), std::chrono::duration<double>(Clock::now() - t0).count());
    }
    n.mount = work_dir() / "ntfs-mnt";
    fs::create_directories(n.mount);
    n.mounted = run({"ntfs-3g", "-o", "ro", n.image, n.mount.string()}) == 0;
    return n;
  }();
  g_ntfs = &s;
  return s;
}

void BM_ntfs_mft_scan(benchmark::State& state) {
  auto& n = ntfs();
  const unsigned parsers = static_cast<unsigned>(state.range(0));
  std::uint64_t records = 0;
  for (auto _ : state) {
    volumes::ScanOptions o;
    o.threads = parsers;
    // The callback's total is kept for the records-per-second counter below.
    o.progress = [&](std::uint64_t, std::uint64_t total) { records = total; };
    // Without the reset, the peak would still include earlier benchmarks and the making of the
    // image.
    reset_peak();
    // Timed by hand as well, because the summary needs the best single run while the library
    // reports a mean over the iterations.
    const auto t0 = Clock::now();
    auto store = volumes::scan_mft_device(n.image, "/mnt/bench/", o);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!store) state.SkipWithError("scan failed");
    results().note(parsers == 1 ? "mft_1" : "mft_p", ms);
    results().peak[parsers == 1 ? "mft_1" : "mft_p"] = peak_mib();
    state.counters["entries"] = store ? store->count() : 0;
  }
  // kIsRate divides by the elapsed time, so the value must cover all iterations: 1,000,000 records
  // in 3 runs taking 6 s give 500,000 per second.
  state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(records) * static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
}
// Real time is needed because CPU time is by default that of the main thread, which misses the
// parser threads.
BENCHMARK(BM_ntfs_mft_scan)->Arg(0)->Arg(1)->ArgName("parsers(0=P)")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ntfs_walk_fuse(benchmark::State& state) {
  auto& n = ntfs();
  if (!n.mounted) {
    state.SkipWithError("ntfs-3g mount not available");
    return;
  }
  for (auto _ : state) {
    // A fresh mount each time: the walk starts without the kernel's and ntfs-3g's caches of the
    // tree, as after mounting; the image's bytes stay in the page cache, as for the MFT scan.
    state.PauseTiming();
    run({"umount", n.mount.string()});
    // The flag follows the newest mount, since the clean-up decides by it whether to unmount.
    n.mounted = run({"ntfs-3g", "-o", "ro", n.image, n.mount.string()}) == 0;
    state.ResumeTiming();
    const auto t0 = Clock::now();
    auto store = volumes::scan_tree_folder(n.mount.string(), "/mnt/bench/", {});
    results().note("fuse_walk", std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    state.counters["entries"] = store ? store->count() : 0;
  }
}
BENCHMARK(BM_ntfs_walk_fuse)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- ext4 ----

struct TreeSetup {
  fs::path root;
  fs::path image;
  bool loop = false;
};

TreeSetup* g_ext4 = nullptr;

// Prefers a loop-mounted ext4 image, which needs the right to mount, and otherwise fills a plain
// folder on whatever file system holds the temporary directory. Built once and shared by the scan
// and updatedb, so both see the same tree.
TreeSetup& ext4() {
  static TreeSetup s = [] {
    TreeSetup t;
    const auto n = entry_count();
    t.image = work_dir() / "ext4.img";
    t.root = work_dir() / "ext4-mnt";
    fs::create_directories(t.root);
    {
      // resize_file needs an existing file; opening it this way also empties a leftover image.
      // Growing it then leaves a sparse file.
      std::ofstream(t.image).close();
      fs::resize_file(t.image, n * 4096 + (512ull << 20));
    }
    // The inode count has to cover folders as well as files: for 1,000,000 files it asks for
    // 1,021,000, against 1,010,000 files and folders made. The mount is tried only if formatting
    // succeeded.
    t.loop = run({"mkfs.ext4", "-q", "-F", "-N", std::to_string(n + n / 50 + 1000), t.image.string()}) == 0 &&
             run({"mount", "-o", "loop", t.image.string(), t.root.string()}) == 0;
    if (!t.loop) {
      fs::remove(t.image);
      t.root = work_dir() / "ext4-tree";
      fs::create_directories(t.root);
    }
    const auto t0 = Clock::now();
    for (std::uint64_t i = 0; i < n; ++i) {
      const fs::path dir = t.root / dir_name(i / 100);
      if (i % 100 == 0) fs::create_directory(dir);
      const int fd = ::open((dir / file_name(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      // The files stay empty. The sync after the loop writes the new tree out before timing
      // starts.
      if (fd >= 0) ::close(fd);
    }
    ::sync();
    std::fprintf(stderr, "%s tree of %llu entries made in %.1f s\n", t.loop ? "ext4 loop image" : "folder",
                 static_cast<unsigned long long>(n), std::chrono::duration<double>(Clock::now() - t0).count());
    return t;
  }();
  g_ext4 = &s;
  return s;
}

void BM_ext4_scan(benchmark::State& state) {
  auto& t = ext4();
  for (auto _ : state) {
    reset_peak();
    const auto t0 = Clock::now();
    auto store = volumes::scan_tree_folder(t.root.string(), t.root.string() + "/", {});
    results().note("ext4_scan", std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    results().peak["ext4_scan"] = peak_mib();
    state.counters["entries"] = store ? store->count() : 0;
  }
}
BENCHMARK(BM_ext4_scan)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ext4_updatedb(benchmark::State& state) {
  auto& t = ext4();
  // The database lies beside the scanned root, not in it, so updatedb does not index its own
  // output.
  const std::string db = (work_dir() / "plocate.db").string();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // The empty prune lists override the system's updatedb configuration, which could otherwise
    // skip the temporary directory or the mount's file system. "-l no" turns off the visibility
    // requirement in the database. The measured time includes starting the process.
    const int rc = run({"updatedb", "-U", t.root.string(), "-o", db, "-l", "no", "--prunepaths", "", "--prunenames",
                        "", "--prunefs", "", "--prune-bind-mounts", "no"});
    if (rc != 0) state.SkipWithError("updatedb failed (is plocate installed?)");
    results().note("updatedb", std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
}
BENCHMARK(BM_ext4_updatedb)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints the summary, then unmounts before deleting, as a mounted tree cannot simply be removed
// with its folder.
void report_and_clean_up() {
  auto& r = results().best_ms;
  auto ratio = [&](const char* a, const char* b) {
    // How many times longer a took than b: 30,000 ms against 2,000 ms prints 15.0x. A benchmark
    // left out by a filter has no entry and gives n/a; the count() checks come first because
    // operator[] would insert one.
    return r.count(a) && r.count(b) && r[b] > 0 ? fmt::format("{:.1f}x", r[a] / r[b]) : std::string("n/a");
  };
  std::printf("\nbest of runs, ms: ");
  for (const auto& [k, v] : r) std::printf("%s=%.0f ", k.c_str(), v);
  std::printf("\npeak resident MiB: ");
  for (const auto& [k, v] : results().peak) std::printf("%s=%.0f ", k.c_str(), v);
  std::printf("\nNTFS: walk through the FUSE mount / MFT scan (P parsers) = %s (goal >= 10x); one parser / P = %s\n",
              ratio("fuse_walk", "mft_p").c_str(), ratio("mft_1", "mft_p").c_str());
  std::printf("ext4: updatedb / one-pass scan = %s (goal >= 1.0x)\n", ratio("updatedb", "ext4_scan").c_str());

  // The pointers are null when a filter kept the setup from running, so nothing is built here just
  // to be removed.
  if (g_ntfs != nullptr && g_ntfs->mounted) run({"umount", g_ntfs->mount.string()});
  if (g_ext4 != nullptr && g_ext4->loop) run({"umount", g_ext4->root.string()});
  const bool keep = std::getenv("SORVIK_BENCH_KEEP") != nullptr;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(work_dir(), ec)) {
    // A half-written image ends in .part, so it is deleted even when images are kept; so are the
    // ext4 image and the plocate database.
    if (keep && e.path().extension() == ".img" && e.path().filename().string().starts_with("ntfs-")) continue;
    fs::remove_all(e.path(), ec);
  }
}

}  // namespace

// Written out in place of BENCHMARK_MAIN because the summary and clean-up must follow the last
// benchmark.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  report_and_clean_up();
  return 0;
}
