// When a job's ordinary documents become searchable if documents that need the largest memory
// grant are among them. Two folders are indexed one after the other in this process, each into a
// fresh database: 40 ordinary PDFs alone (the baseline), then the same 40 beside 16 small crafted
// PDFs whose CID font has a width array of 250,000 entries, each more than the ordinary grant
// (all 56 in one batch). For each run it reports when all 40 ordinary documents had their text
// stored (polled through the database every 20 ms while the job runs), when the job ended, and the
// peak proportional set size of the benchmark and its workers together (sampled every 100 ms):
// the heavy documents' memory under the budget, the time they take being the figure no test
// bounds. The figure is the ratio of the two runs' times for the 40. The folders live in a
// temporary folder and are removed at the end.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "db/db.h"
#include "db/folders.h"
#include "extract/worker_main.h"
#include "extract/worker_pool.h"
#include "indexer/job_slot.h"
#include "indexer/runner.h"
#include "support/crafted_pdf.h"
#include "support/process_memory.h"

namespace {

namespace fs = std::filesystem;

constexpr int kOrdinary = 40;
constexpr int kHeavy = 16;

struct Folder {
  fs::path dir;
  Folder(const std::string& name, int heavy) {
    dir = fs::temp_directory_path() / fmt::format("sorvik-bench-heavy-{}-{}", name, ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Two thousand fonts each: a PDF of about 550 KB that takes its reader a tenth of a second.
    const std::string ordinary = sorvik::testing::crafted_pdf("quokka", 2000, 24);
    for (int i = 0; i < kOrdinary; ++i) std::ofstream(dir / fmt::format("ordinary-{:02}.pdf", i)) << ordinary;
    const std::string crafted = sorvik::testing::crafted_cid_pdf("wombat");
    for (int i = 0; i < heavy; ++i) std::ofstream(dir / fmt::format("crafted-{:02}.pdf", i)) << crafted;
  }
  ~Folder() { fs::remove_all(dir); }
};

struct Run {
  double ordinary_found = 0;  // seconds until all the ordinary documents had their text stored
  double job = 0;             // seconds until the job ended
  std::int64_t heavy_found = 0;
  std::uint64_t peak_bytes = 0;  // the benchmark and its workers together, PSS
};

// Documents of the folder whose names begin with `prefix` and whose text is stored.
std::int64_t with_text(sorvik::db::Db& db, const std::string& prefix) {
  return db.read_connection()
      ->query_int(fmt::format("SELECT COUNT(*) FROM documents WHERE has_content = 1 AND name LIKE '{}-%'", prefix))
      .value_or(-1);
}

Run index_timed(const Folder& f) {
  using namespace sorvik::indexer;
  const fs::path home = f.dir.string() + "-db";
  fs::remove_all(home);
  fs::create_directories(home);
  auto db = sorvik::db::Db::open(home / "sorvik.db").value();
  const auto folder = sorvik::db::insert_folder(*db, f.dir.string()).value();
  Run r;
  std::atomic<bool> done{false};
  sorvik::testing::TreeMemorySampler sampler(::getpid(), std::chrono::milliseconds(100), /*background=*/true);
  const auto start = std::chrono::steady_clock::now();
  auto since_start = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  std::thread job([&] {
    if (!try_claim_job()) std::abort();
    set_job_folder(folder);
    run_index_folder(JobEnv{db, nullptr, nullptr, nullptr}, folder, f.dir.string(), false);
    r.job = since_start();
    done = true;
  });
  while (!done.load()) {
    if (r.ordinary_found == 0 && with_text(*db, "ordinary") >= kOrdinary) r.ordinary_found = since_start();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  job.join();
  sampler.stop();
  r.peak_bytes = sampler.peak_bytes();
  if (r.ordinary_found == 0) r.ordinary_found = r.job;
  r.heavy_found = with_text(*db, "crafted");
  db.reset();
  fs::remove_all(home);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = sorvik::extract::run_extract_worker_if_asked(argc, argv)) return *code;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const auto& budget = sorvik::extract::extraction_budget();
  std::printf("%u workers, budget %llu MiB, ordinary grant %llu MiB, largest %llu MiB\n",
              sorvik::extract::worker_count(std::thread::hardware_concurrency()),
              static_cast<unsigned long long>(budget.total() >> 20),
              static_cast<unsigned long long>(budget.ordinary_grant() >> 20),
              static_cast<unsigned long long>(budget.largest_grant(false) >> 20));
  const Folder alone("alone", 0);
  const Folder beside("beside", kHeavy);
  const Run a = index_timed(alone);
  std::printf("%d ordinary alone:            found after %.2f s, job %.2f s, peak %llu MiB\n", kOrdinary,
              a.ordinary_found, a.job, static_cast<unsigned long long>(a.peak_bytes >> 20));
  const auto before = sorvik::extract::pool_figures().run_again_with_more_memory;
  const Run b = index_timed(beside);
  const auto again = sorvik::extract::pool_figures().run_again_with_more_memory - before;
  std::printf(
      "%d ordinary beside %d heavy: found after %.2f s, job %.2f s, peak %llu MiB (%lld of %d heavy found, %llu run "
      "again with more memory)\n",
      kOrdinary, kHeavy, b.ordinary_found, b.job, static_cast<unsigned long long>(b.peak_bytes >> 20),
      static_cast<long long>(b.heavy_found), kHeavy, static_cast<unsigned long long>(again));
  std::printf("ratio: the ordinary documents took %.2fx their time alone beside the heavy ones\n",
              b.ordinary_found / a.ordinary_found);
  return 0;
}
