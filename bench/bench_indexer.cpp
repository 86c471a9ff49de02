// The content indexing job over a generated corpus of 20,000 text, Markdown, CSV and DOCX files
// (Korean and English, 1 KiB to 200 KiB): files per second of a first run into a fresh
// database and the time of a second, unchanged run; the same corpus indexed by Debian's
// recollindex in the same process run, as the baseline of the ratio, and how many of a sample
// of unique words each index finds. The corpus lives in a temporary folder and is removed.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/process.h"
#include "db/db.h"
#include "db/folders.h"
#include "extract/worker_main.h"
#include "indexer/job_slot.h"
#include "indexer/runner.h"
#include "run_program.h"
#include "zip_file.h"

namespace {

namespace fs = std::filesystem;
using sorvik::bench::run_program;

// Measures two content indexers over one generated corpus, with results passed on through
// file-level state. main builds the corpus, then the benchmarks run in the order they are
// registered: the first run creates the database and leaves it in `ours` with the folder id, the
// unchanged run indexes the same folder into that database and looks up the probe words, and the
// Recoll run fills its own two figures. The unchanged run therefore depends on the first one. main
// prints the summary from this state and removes the index folder last.
constexpr int kFiles = 20'000;
constexpr int kProbes = 200;  // files whose unique word is looked up in both indexes

const char* kEnglish[] = {"report",  "budget",   "quarter", "meeting", "minutes", "design", "server", "customer",
                          "invoice", "schedule", "review",  "project", "summary", "draft",  "policy", "market"};
const char* kKorean[] = {"보고서", "결산", "회의록", "업무", "분기", "예산", "고객", "일정",
                         "검토",   "계획", "요약",   "초안", "정책", "시장", "설계", "서버"};

struct Corpus {
  fs::path dir;
  std::uint64_t bytes = 0;
  std::vector<std::string> probes;  // unique words of sampled files

  Corpus() {
    dir = fs::temp_directory_path() / fmt::format("sorvik-bench-corpus-{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::mt19937_64 rng(7);
    // Sizes are drawn evenly on a logarithmic scale, so small files dominate: the median is about
    // 14 KiB (1024 * sqrt(200) bytes), not the 100 KiB an even draw would give.
    std::uniform_real_distribution<double> logsize(std::log(1024.0), std::log(200.0 * 1024));
    const char* exts[] = {"txt", "md", "csv", "docx"};
    for (int i = 0; i < kFiles; ++i) {
      const std::size_t size = static_cast<std::size_t>(std::exp(logsize(rng)));
      // The closing "x" ends the number, so zq1x is not a prefix of zq10x.
      const std::string unique = fmt::format("zq{}x", i);
      // 20,000 / 200 = 100, so files 0, 100, ... 19,900 are sampled. Each of these numbers is a
      // multiple of 4, which makes every probe a txt file.
      if (i % (kFiles / kProbes) == 0) probes.push_back(unique);
      // Remainder 2 is the position of "csv" in `exts`; the two must change together.
      std::string text = unique + " " + make_text(rng, size, i % 4 == 2);
      // 300 is a multiple of 4, so each folder holds a single extension: d002 gets files 2, 302,
      // 602 and so on, all CSV.
      const fs::path sub = dir / fmt::format("d{:03}", i % 300);
      fs::create_directories(sub);
      const char* ext = exts[i % 4];
      const fs::path file = sub / fmt::format("file{}.{}", i, ext);
      if (std::string_view(ext) == "docx") {
        write_docx(file, text);
      } else {
        std::ofstream(file, std::ios::binary) << text;
      }
      // Read from disk once the file is closed, so a DOCX file counts with its zip container
      // rather than with its text length.
      bytes += fs::file_size(file);
    }
  }
  ~Corpus() { fs::remove_all(dir); }

  // `size` is in bytes and is checked before each word, so the text can pass it by one word and
  // its separator, which the 32 spare bytes cover. CSV text breaks the line after every 6th word,
  // prose after every 14th.
  static std::string make_text(std::mt19937_64& rng, std::size_t size, bool csv) {
    std::string out;
    out.reserve(size + 32);
    int n = 0;
    while (out.size() < size) {
      const bool korean = rng() % 2 == 0;
      out += korean ? kKorean[rng() % 16] : kEnglish[rng() % 16];
      ++n;
      out += csv ? (n % 6 == 0 ? "\n" : ",") : (n % 14 == 0 ? ".\n" : " ");
    }
    return out;
  }

  // Each line of the text becomes one paragraph. The text enters the XML unescaped, which works
  // because the generator emits no "<" or "&"; new words in the lists must keep to that.
  static void write_docx(const fs::path& file, const std::string& text) {
    std::string body;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      // A last line without a newline runs to the end of the text; `start` then lands past the end
      // and stops the loop. After a final newline `start` equals the size, so no empty paragraph
      // is added.
      if (end == std::string::npos) end = text.size();
      body += "<w:p><w:r><w:t>" + text.substr(start, end - start) + "</w:t></w:r></w:p>";
      start = end + 1;
    }
    const std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
        body + "</w:body></w:document>";
    const std::string types =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"xml\" "
        "ContentType=\"application/xml\"/><Override PartName=\"/word/document.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>";
    sorvik::bench::write_zip(file, {{"[Content_Types].xml", types}, {"word/document.xml", doc}});
  }
};

// Built on the first call, which main makes before the benchmarks start, so generating the files
// falls outside the timings. Removed when the static is destroyed at exit.
Corpus& corpus() {
  static Corpus c;
  return c;
}

struct Ours {
  fs::path dir;
  std::shared_ptr<sorvik::db::Db> db;
  std::int64_t folder = 0;
  double first_s = 0;
  double second_s = 0;
  int found = 0;
};
Ours ours;
double recoll_s = 0;
// Stays -1 until the Recoll run has measured something, which sets it apart from a run that found
// no probes.
int recoll_found = -1;

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Both timed runs go through here with the same folder id and path, so they differ only in what
// the database already holds. The job slot has to be free at each call; otherwise the process
// aborts rather than report a time.
void run_job() {
  using namespace sorvik::indexer;
  if (!try_claim_job()) std::abort();
  set_job_folder(ours.folder);
  run_index_folder(JobEnv{ours.db, nullptr, nullptr, nullptr}, ours.folder, corpus().dir.string(), false);
}

void BM_SorvikFirstRun(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    ours.dir = fs::temp_directory_path() / fmt::format("sorvik-bench-index-{}", ::getpid());
    fs::remove_all(ours.dir);
    fs::create_directories(ours.dir);
    ours.db = sorvik::db::Db::open(ours.dir / "sorvik.db").value();
    ours.folder = sorvik::db::insert_folder(*ours.db, c.dir.string()).value();
    // The clock starts after the database is opened and the folder inserted, so only the job
    // itself is timed.
    const auto t = std::chrono::steady_clock::now();
    run_job();
    ours.first_s = seconds_since(t);
    state.SetIterationTime(ours.first_s);
  }
  state.counters["files_per_s"] = kFiles / ours.first_s;
  state.counters["MiB_per_s"] = static_cast<double>(c.bytes) / (1024.0 * 1024.0) / ours.first_s;
}
BENCHMARK(BM_SorvikFirstRun)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SorvikUnchangedRun(benchmark::State& state) {
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    run_job();
    ours.second_s = seconds_since(t);
    state.SetIterationTime(ours.second_s);
  }
  auto r = ours.db->read_connection();
  for (const auto& word : corpus().probes) {
    auto st = r->prepare("SELECT COUNT(*) FROM doc_fts WHERE doc_fts MATCH ?1");
    // The column filter keeps a match in another column from counting. A probe is found only if
    // exactly one document holds it, and a failed step counts as not found.
    st->bind(1, "content:" + word);
    if (st->step().value_or(false) && st->column_int(0) == 1) ++ours.found;
  }
  state.counters["probes_found"] = ours.found;
}
BENCHMARK(BM_SorvikUnchangedRun)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RecollIndex(benchmark::State& state) {
  const fs::path conf = fs::temp_directory_path() / fmt::format("sorvik-bench-recoll-{}", ::getpid());
  for (auto _ : state) {
    // Exit status 127, the shell's code for a command not found, is taken to mean that the program
    // is missing. `recoll_s` then stays 0, which also suppresses the Recoll line in main.
    if (run_program({"recollindex", "-h"}) == 127) {
      state.SkipWithError("recollindex is not installed (apt-get install recoll)");
      break;
    }
    fs::remove_all(conf);
    fs::create_directories(conf);
    // The temporary stream is closed at the end of this statement, so the configuration is on disk
    // before recollindex starts.
    std::ofstream(conf / "recoll.conf") << "topdirs = " << corpus().dir.string() << "\nloglevel = 1\n";
    const auto t = std::chrono::steady_clock::now();
    run_program({"recollindex", "-c", conf.string()});
    recoll_s = seconds_since(t);
    state.SetIterationTime(recoll_s);
    recoll_found = 0;
    for (const auto& word : corpus().probes) {
      std::string out;
      run_program({"recollq", "-c", conf.string(), "-b", word}, &out);
      // Any file URL in the output counts as a hit. These lookups come after the time was taken
      // and do not add to it.
      if (out.find("file://") != std::string::npos) ++recoll_found;
    }
  }
  fs::remove_all(conf);
  state.counters["files_per_s"] = recoll_s > 0 ? kFiles / recoll_s : 0;
  state.counters["probes_found"] = recoll_found;
}
BENCHMARK(BM_RecollIndex)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Has to come first: a process started as an extraction worker returns here, before it would
  // parse benchmark flags or build a corpus of its own.
  if (auto code = sorvik::extract::run_extract_worker_if_asked(argc, argv)) return *code;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const Corpus& c = corpus();
  std::printf("corpus: %d files, %.1f MiB in %s\n", kFiles, static_cast<double>(c.bytes) / (1024.0 * 1024.0),
              c.dir.c_str());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nfirst run: %.2f s (%.0f files/s); unchanged run: %.3f s; probes found %d/%d\n", ours.first_s,
              ours.first_s > 0 ? kFiles / ours.first_s : 0.0, ours.second_s, ours.found, kProbes);
  if (recoll_s > 0) {
    // The ratio is Recoll's time over the first run's, so 30 s against 10 s prints 3.00x and
    // values above 1 mean this indexer was faster.
    std::printf("recollindex: %.2f s (%.0f files/s); probes found %d/%d; speed ratio %.2fx\n", recoll_s,
                kFiles / recoll_s, recoll_found, kProbes, recoll_s / ours.first_s);
  }
  // `ours.dir` is empty when the first run was filtered out. The database is still open here;
  // Linux allows removing open files.
  if (!ours.dir.empty()) fs::remove_all(ours.dir);
  return 0;
}
