// Content indexing against Debian's recollindex, side by side in one run: a mixed corpus of real
// documents (up to 300 PDFs from the machine's documentation packages under /usr/share/doc, text
// and Markdown files from the same place, and CSV, DOCX, XLSX and PPTX files made here from that
// text: 485 files in all) and folders of small generated text files (10,000 by default). For each
// corpus and round it indexes the folder with Sorvik's folder job in this process (with its
// extraction workers) and then with recollindex under a fresh configuration, and reports each
// side's wall time, CPU time (user and system, the processes it started included) and peak
// memory (proportional set sizes of its process tree summed from /proc every 10 ms), then the
// medians of the rounds and the ratios.
// Run it through bench/content_road.sh, which installs recollindex and documentation PDFs.
// SORVIK_BENCH_CORPORA: a comma list of "mixed" and file counts (default "mixed,10000";
// "100000" for the large case); SORVIK_BENCH_ROUNDS: rounds per corpus (default 3);
// SORVIK_BENCH_RECOLL=0 leaves recollindex out (Sorvik's side alone, to set two builds of it
// side by side).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/memory.h"
#include "db/db.h"
#include "db/folders.h"
#include "extract/worker_main.h"
#include "extract/worker_pool.h"
#include "indexer/job_slot.h"
#include "indexer/runner.h"
#include "run_program.h"
#include "support/process_memory.h"
#include "zip_file.h"

namespace {

namespace fs = std::filesystem;
using sorvik::bench::run_program;
using sorvik::bench::write_zip;

constexpr std::size_t kPdfs = 300;
constexpr std::size_t kEach = 25;  // of md, csv, docx, xlsx, pptx; text files fill up to 485
constexpr std::size_t kTotal = 485;
constexpr std::size_t kProbes = 20;  // unique words looked up in both indexes after each round

std::vector<fs::path> find_files(const fs::path& root, const std::function<bool(const fs::path&)>& keep) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && !it->is_symlink(ec) && keep(it->path())) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string xml_escape(const std::string& s) {
  std::string out;
  for (const unsigned char c : s) {
    if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '&')
      out += "&amp;";
    else if (c >= 0x20 || c == '\n' || c == '\t')
      out += static_cast<char>(c);
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& text, std::size_t most) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size() && lines.size() < most) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(xml_escape(text.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

const char* kXml = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";

void write_docx(const fs::path& file, const std::vector<std::string>& lines) {
  std::string body;
  for (const auto& l : lines) body += "<w:p><w:r><w:t>" + l + "</w:t></w:r></w:p>";
  write_zip(file,
            {{"[Content_Types].xml",
              std::string(kXml) + "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"},
             {"word/document.xml", std::string(kXml) +
                                       "<w:document xmlns:w=\"http://schemas.openxmlformats.org/"
                                       "wordprocessingml/2006/main\"><w:body>" +
                                       body + "</w:body></w:document>"}});
}

void write_xlsx(const fs::path& file, const std::vector<std::string>& lines) {
  std::string shared;
  std::string rows;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    shared += "<si><t>" + lines[i] + "</t></si>";
    rows +=
        fmt::format("<row r=\"{0}\"><c r=\"A{0}\" t=\"s\"><v>{1}</v></c><c r=\"B{0}\"><v>{0}</v></c></row>", i + 1, i);
  }
  const std::string ns = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"";
  write_zip(
      file,
      {{"[Content_Types].xml",
        std::string(kXml) + "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"},
       {"xl/workbook.xml", std::string(kXml) + "<workbook " + ns +
                               " xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
                               "<sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
       {"xl/_rels/workbook.xml.rels",
        std::string(kXml) + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                            "<Relationship Id=\"rId1\" "
                            "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
                            "Target=\"worksheets/sheet1.xml\"/></Relationships>"},
       {"xl/sharedStrings.xml", std::string(kXml) + "<sst " + ns + ">" + shared + "</sst>"},
       {"xl/worksheets/sheet1.xml",
        std::string(kXml) + "<worksheet " + ns + "><sheetData>" + rows + "</sheetData></worksheet>"}});
}

void write_pptx(const fs::path& file, const std::vector<std::string>& lines) {
  std::vector<std::pair<std::string, std::string>> entries{
      {"[Content_Types].xml",
       std::string(kXml) + "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"}};
  for (std::size_t s = 0; s * 10 < lines.size(); ++s) {
    std::string paras;
    for (std::size_t i = s * 10; i < std::min(lines.size(), s * 10 + 10); ++i)
      paras += "<a:p><a:r><a:t>" + lines[i] + "</a:t></a:r></a:p>";
    entries.emplace_back(
        fmt::format("ppt/slides/slide{}.xml", s + 1),
        std::string(kXml) +
            "<p:sld xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
            "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><p:cSld><p:spTree><p:sp><p:txBody>" +
            paras + "</p:txBody></p:sp></p:spTree></p:cSld></p:sld>");
  }
  write_zip(file, entries);
}

// A folder of files in a temporary folder, removed at the end; `probes` are words that each
// occur in exactly one file (empty for the mixed corpus, whose text is not ours).
struct Corpus {
  std::string name;
  fs::path dir;
  std::size_t files = 0;
  std::size_t pdfs = 0;
  std::uint64_t bytes = 0;
  std::vector<std::string> probes;

  explicit Corpus(std::string label) : name(std::move(label)) {
    dir = fs::temp_directory_path() / fmt::format("sorvik-bench-content-{}-{}", name, ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~Corpus() { fs::remove_all(dir); }
  Corpus(const Corpus&) = delete;
  Corpus& operator=(const Corpus&) = delete;

  fs::path place(const std::string& rel) {
    const fs::path p = dir / rel;
    fs::create_directories(p.parent_path());
    ++files;
    return p;
  }
  void add(const fs::path& from, const std::string& rel) {
    fs::copy_file(from, place(rel));
    bytes += fs::file_size(from);
  }
  void write(const std::string& rel, const std::string& text) {
    std::ofstream(place(rel), std::ios::binary) << text;
    bytes += text.size();
  }
};

// The mixed corpus of real documents.
void fill_mixed(Corpus& c) {
  const auto pdf_files = find_files(
      "/usr/share/doc", [](const fs::path& p) { return p.extension() == ".pdf" && fs::file_size(p) <= (30u << 20); });
  const auto texts = find_files("/usr/share/doc", [](const fs::path& p) {
    const auto name = p.filename().string();
    return p.extension() == ".txt" || name == "README" || name == "copyright" || p.extension() == ".md";
  });
  for (std::size_t i = 0; i < pdf_files.size() && i < kPdfs; ++i)
    c.add(pdf_files[i], fmt::format("pdf/{:03}-{}", i, pdf_files[i].filename().string()));
  c.pdfs = c.files;
  if (texts.empty()) return;
  // Text for the made documents comes from the real text files, taken in turn.
  std::size_t t = 0;
  auto next_text = [&] { return slurp(texts[t++ % texts.size()]); };
  for (std::size_t i = 0; i < kEach; ++i) {
    const std::string text = next_text();
    c.write(fmt::format("md/{:03}.md", i), "# Notes\n\n" + text);
    std::string csv;
    for (const auto& l : lines_of(text, 400)) csv += fmt::format("{},\"{}\"\n", csv.size(), l);
    c.write(fmt::format("csv/{:03}.csv", i), csv);
    write_docx(c.place(fmt::format("docx/{:03}.docx", i)), lines_of(next_text(), 2000));
    write_xlsx(c.place(fmt::format("xlsx/{:03}.xlsx", i)), lines_of(next_text(), 2000));
    write_pptx(c.place(fmt::format("pptx/{:03}.pptx", i)), lines_of(next_text(), 300));
  }
  for (std::size_t i = 0; c.files < kTotal && i < texts.size(); ++i)
    c.write(fmt::format("txt/{:03}.txt", i), next_text());
}

const char* kEnglish[] = {"report",  "budget",   "quarter", "meeting", "minutes", "design", "server", "customer",
                          "invoice", "schedule", "review",  "project", "summary", "draft",  "policy", "market"};
const char* kKorean[] = {"보고서", "결산", "회의록", "업무", "분기", "예산", "고객", "일정",
                         "검토",   "계획", "요약",   "초안", "정책", "시장", "설계", "서버"};

// `count` small notes (200 bytes to 4 KiB, English and Korean words, nine in ten .txt and the
// rest .md) in folders of 100, each with a word of its own.
void fill_small_text(Corpus& c, std::size_t count) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> logsize(std::log(200.0), std::log(4096.0));
  for (std::size_t i = 0; i < count; ++i) {
    const std::string unique = fmt::format("zq{}x", i);
    if (i % std::max<std::size_t>(count / kProbes, 1) == 0) c.probes.push_back(unique);
    const auto size = static_cast<std::size_t>(std::exp(logsize(rng)));
    std::string text = unique;
    for (int n = 1; text.size() < size; ++n) {
      text += n % 12 == 0 ? ".\n" : " ";
      text += rng() % 3 == 0 ? kKorean[rng() % 16] : kEnglish[rng() % 16];
    }
    c.write(fmt::format("d{:04}/note{}.{}", i / 100, i, i % 10 == 9 ? "md" : "txt"), text + "\n");
  }
}

struct Figures {
  double seconds = 0;
  double cpu_seconds = 0;  // user + system, the processes it started included
  std::uint64_t peak = 0;
  std::size_t processes = 0;
  std::uint64_t with_text = 0;  // documents with text in the index
  std::size_t probes_found = 0;
  sorvik::extract::PoolFigures pool;  // what Sorvik's extraction pool did during the job
};

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// CPU time of this process and of its children that were waited for.
double cpu_so_far() {
  rusage self{};
  rusage children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  return seconds_of(self.ru_utime) + seconds_of(self.ru_stime) + seconds_of(children.ru_utime) +
         seconds_of(children.ru_stime);
}

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

Figures index_with_sorvik(const Corpus& c) {
  using namespace sorvik::indexer;
  const fs::path home = fs::temp_directory_path() / fmt::format("sorvik-bench-content-index-{}", ::getpid());
  fs::remove_all(home);
  fs::create_directories(home);
  auto db = sorvik::db::Db::open(home / "sorvik.db").value();
  const auto folder = sorvik::db::insert_folder(*db, c.dir.string()).value();
  const auto pool_before = sorvik::extract::pool_figures();
  Figures f;
  {
    sorvik::testing::TreeMemorySampler sampler(::getpid());
    const auto t = std::chrono::steady_clock::now();
    const double cpu = cpu_so_far();
    if (!try_claim_job()) std::abort();
    set_job_folder(folder);
    run_index_folder(JobEnv{db, nullptr, nullptr, nullptr}, folder, c.dir.string(), false);
    f.seconds = since(t);
    sampler.stop();
    // The workers' CPU time counts once they have been waited for.
    sorvik::extract::end_idle_workers();
    f.cpu_seconds = cpu_so_far() - cpu - sampler.own_cpu_seconds();
    f.peak = sampler.peak_bytes();
    f.processes = sampler.most_processes();
  }
  const auto pool_after = sorvik::extract::pool_figures();
  f.pool.documents_sent = pool_after.documents_sent - pool_before.documents_sent;
  f.pool.sent_again = pool_after.sent_again - pool_before.sent_again;
  f.pool.tried_again_after_death = pool_after.tried_again_after_death - pool_before.tried_again_after_death;
  f.pool.run_again_with_more_memory = pool_after.run_again_with_more_memory - pool_before.run_again_with_more_memory;
  f.pool.workers_started = pool_after.workers_started - pool_before.workers_started;
  f.pool.seconds_waiting_for_memory = pool_after.seconds_waiting_for_memory - pool_before.seconds_waiting_for_memory;
  {
    auto r = db->read_connection();
    f.with_text =
        static_cast<std::uint64_t>(r->query_int("SELECT COUNT(*) FROM documents WHERE has_content = 1").value_or(0));
    for (const auto& word : c.probes) {
      auto st = r->prepare("SELECT COUNT(*) FROM doc_fts WHERE doc_fts MATCH ?1");
      st->bind(1, "content:" + word);
      if (st->step().value_or(false) && st->column_int(0) == 1) ++f.probes_found;
    }
  }
  db.reset();
  fs::remove_all(home);
  return f;
}

// recollindex over the same folder with a configuration of its own; none when it is missing or
// failed.
std::optional<Figures> index_with_recoll(const Corpus& c) {
  const fs::path conf = fs::temp_directory_path() / fmt::format("sorvik-bench-content-recoll-{}", ::getpid());
  fs::remove_all(conf);
  fs::create_directories(conf);
  std::ofstream(conf / "recoll.conf") << "topdirs = " << c.dir.string() << "\nloglevel = 1\n";
  const auto t = std::chrono::steady_clock::now();
  const double cpu = cpu_so_far();
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::FILE* null = std::fopen("/dev/null", "w");
    if (null) {
      ::dup2(fileno(null), 1);
      ::dup2(fileno(null), 2);
    }
    ::execlp("recollindex", "recollindex", "-c", conf.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  Figures f;
  int status = 0;
  {
    sorvik::testing::TreeMemorySampler sampler(pid);
    ::waitpid(pid, &status, 0);
    f.seconds = since(t);
    sampler.stop();
    f.cpu_seconds = cpu_so_far() - cpu - sampler.own_cpu_seconds();
    f.peak = sampler.peak_bytes();
    f.processes = sampler.most_processes();
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    for (const auto& word : c.probes) {
      std::string out;
      run_program({"recollq", "-c", conf.string(), "-b", word}, &out);
      if (out.find("file://") != std::string::npos) ++f.probes_found;
    }
  }
  fs::remove_all(conf);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return f;
}

double mib(std::uint64_t b) { return static_cast<double>(b) / (1024.0 * 1024.0); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string describe_sorvik(const Corpus& c, const Figures& f) {
  std::string probes = c.probes.empty() ? "" : fmt::format(", probes found {}/{}", f.probes_found, c.probes.size());
  return fmt::format(
      "{:.2f} s, CPU {:.2f} s, peak {:.0f} MiB PSS over {} processes, {} documents with text{}; {} sent to workers, "
      "{} run again with more memory, {} sent again, {} tried again, {} workers started, {:.1f} s waited for memory",
      f.seconds, f.cpu_seconds, mib(f.peak), f.processes, f.with_text, probes, f.pool.documents_sent,
      f.pool.run_again_with_more_memory, f.pool.sent_again, f.pool.tried_again_after_death, f.pool.workers_started,
      f.pool.seconds_waiting_for_memory);
}

std::string describe_recoll(const Corpus& c, const Figures& f) {
  std::string probes = c.probes.empty() ? "" : fmt::format(", probes found {}/{}", f.probes_found, c.probes.size());
  return fmt::format("{:.2f} s, CPU {:.2f} s, peak {:.0f} MiB PSS over {} processes{}", f.seconds, f.cpu_seconds,
                     mib(f.peak), f.processes, probes);
}

bool with_recoll() {
  const char* v = std::getenv("SORVIK_BENCH_RECOLL");
  return !v || std::string_view(v) != "0";
}

// Rounds of Sorvik then recollindex on one corpus, each round's figures, then the medians.
void compare(const Corpus& c, int rounds) {
  std::printf("\n[%s] %zu files (%zu PDFs), %.1f MiB in %s\n", c.name.c_str(), c.files, c.pdfs, mib(c.bytes),
              c.dir.c_str());
  if (c.name == "mixed" && c.pdfs < kPdfs)
    std::printf("note: only %zu PDFs under /usr/share/doc (run bench/content_road.sh)\n", c.pdfs);
  std::vector<double> ours_s, ours_cpu, ours_peak, theirs_s, theirs_cpu, theirs_peak, speed;
  for (int round = 1; round <= rounds; ++round) {
    const Figures ours = index_with_sorvik(c);
    std::printf("[%s] round %d sorvik:      %s\n", c.name.c_str(), round, describe_sorvik(c, ours).c_str());
    ours_s.push_back(ours.seconds);
    ours_cpu.push_back(ours.cpu_seconds);
    ours_peak.push_back(static_cast<double>(ours.peak));
    if (!with_recoll()) continue;
    const auto theirs = index_with_recoll(c);
    if (!theirs) {
      std::printf("[%s] recollindex: not installed or failed (run bench/content_road.sh)\n", c.name.c_str());
      continue;
    }
    std::printf("[%s] round %d recollindex: %s; sorvik takes %.2fx its time\n", c.name.c_str(), round,
                describe_recoll(c, *theirs).c_str(), ours.seconds / theirs->seconds);
    theirs_s.push_back(theirs->seconds);
    theirs_cpu.push_back(theirs->cpu_seconds);
    theirs_peak.push_back(static_cast<double>(theirs->peak));
    speed.push_back(ours.seconds / theirs->seconds);
  }
  std::printf("[%s] median of %d: sorvik %.2f s (CPU %.2f s, peak %.0f MiB)", c.name.c_str(), rounds, median(ours_s),
              median(ours_cpu), mib(static_cast<std::uint64_t>(median(ours_peak))));
  if (speed.empty()) {
    std::printf("\n");
    return;
  }
  std::printf(
      ", recollindex %.2f s (CPU %.2f s, peak %.0f MiB); sorvik takes %.2fx recollindex's time "
      "(%.2fx as fast), %.2fx its CPU time, %.2fx its peak memory\n",
      median(theirs_s), median(theirs_cpu), mib(static_cast<std::uint64_t>(median(theirs_peak))), median(speed),
      1 / median(speed), median(ours_cpu) / median(theirs_cpu), median(ours_peak) / median(theirs_peak));
}

std::vector<std::string> split_list(const char* text) {
  std::vector<std::string> out;
  std::string item;
  for (const char* p = text;; ++p) {
    if (*p == ',' || *p == '\0') {
      if (!item.empty()) out.push_back(item);
      item.clear();
      if (*p == '\0') break;
    } else {
      item += *p;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator as the program sets it at its start (its workers too), so that the job's memory
  // behaves as it does there.
  sorvik::map_large_blocks();
  if (auto code = sorvik::extract::run_extract_worker_if_asked(argc, argv)) return *code;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* corpora = std::getenv("SORVIK_BENCH_CORPORA");
  const char* rounds_text = std::getenv("SORVIK_BENCH_ROUNDS");
  const int rounds = std::max(1, rounds_text ? std::atoi(rounds_text) : 3);
  std::printf("content road against recollindex: %d round(s) per corpus, %u extraction workers, budget %llu MiB\n",
              rounds, sorvik::extract::worker_count(std::thread::hardware_concurrency()),
              static_cast<unsigned long long>(sorvik::extract::extraction_budget().total() >> 20));
  for (const auto& item : split_list(corpora ? corpora : "mixed,10000")) {
    if (item == "mixed") {
      Corpus c("mixed");
      fill_mixed(c);
      compare(c, rounds);
      continue;
    }
    const long count = std::atol(item.c_str());
    if (count <= 0) {
      std::fprintf(stderr, "SORVIK_BENCH_CORPORA: \"%s\" is neither \"mixed\" nor a file count\n", item.c_str());
      return 2;
    }
    Corpus c(fmt::format("small-{}", count));
    fill_small_text(c, static_cast<std::size_t>(count));
    compare(c, rounds);
  }
  return 0;
}
