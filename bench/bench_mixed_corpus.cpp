// Content indexing of a mixed corpus of real documents: up to 300 PDFs from the machine's
// documentation packages (/usr/share/doc), text and Markdown files from the same place, and
// CSV, DOCX, XLSX and PPTX files made here from that text (485 files in all). It reports the
// indexing's wall time, its CPU time and the peak memory of Sorvik's processes (this process,
// which runs the job, and its extraction workers: proportional set sizes summed from /proc every
// 10 ms) against Debian's recollindex on the same corpus in the same run (its process and the
// filters it starts), measured the same way.
// Run it through bench/mixed_corpus.sh, which installs recollindex and documentation PDFs.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/db.h"
#include "db/folders.h"
#include "extract/worker_main.h"
#include "extract/worker_pool.h"
#include "indexer/job_slot.h"
#include "indexer/runner.h"
#include "support/process_memory.h"
#include "zip_file.h"

namespace {

namespace fs = std::filesystem;
using sorvik::bench::write_zip;

// With every quota met, the PDFs and the five made kinds come to 300 + 5 * 25 = 425 files, which
// leaves 60 text files to reach 485. With 200 PDFs it is 325 files and up to 160 text files.
constexpr std::size_t kPdfs = 300;
constexpr std::size_t kEach = 25;  // of md, csv, docx, xlsx, pptx; text files fill up to 485
constexpr std::size_t kTotal = 485;

// Walks the tree with the error_code overloads, so a root that can't be opened gives an empty list
// instead of an exception. An error from the keep callback's own calls is not caught here.
std::vector<fs::path> find_files(const fs::path& root, const std::function<bool(const fs::path&)>& keep) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // is_regular_file follows links, so the separate symlink test is what keeps a linked document
    // from being taken a second time.
    if (it->is_regular_file(ec) && !it->is_symlink(ec) && keep(it->path())) out.push_back(it->path());
  }
  // Directory order is arbitrary; sorting makes the callers' choice of the first files the same
  // from run to run on an unchanged machine.
  std::sort(out.begin(), out.end());
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Makes text fit for XML element content: markup characters become entities, and control bytes
// other than newline and tab are dropped, carriage returns included. The loop variable has to be
// unsigned: as signed chars, the bytes of multi-byte UTF-8 characters would be negative and fail
// the 0x20 test. Quotes stay as they are, so the result is not meant for attribute values.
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

// Returns at most the given number of lines, already escaped, so the writers below must not escape
// them again. Empty lines are skipped and don't count towards the limit: "a\n\nb" gives "a" and
// "b". The emptiness test comes before escaping, so a line holding just a carriage return is kept
// as an empty string.
std::vector<std::string> lines_of(const std::string& text, std::size_t most) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size() && lines.size() < most) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline runs to the end of the text; start then passes the size and
    // the loop ends.
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(xml_escape(text.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

const char* kXml = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";

// Builds a package with just the two parts given here, one paragraph per line.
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

// Puts the text in the shared string table and has the cells refer to it by position. Line i must
// stay entry i of the table, so repeated lines get an entry each.
void write_xlsx(const fs::path& file, const std::vector<std::string>& lines) {
  std::string shared;
  std::string rows;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    shared += "<si><t>" + lines[i] + "</t></si>";
    // Rows count from 1 but shared strings from 0: the first line gives row 1 with A1 pointing at
    // string 0 and B1 holding the number 1.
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

// Spreads the lines over slides of ten: 25 lines make three slides with 10, 10 and 5 paragraphs.
// No lines make a package without slides.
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

// Owns a directory on disk: the constructor fills it and the destructor deletes it. Pass it by
// reference, since the end of a copy would delete the files under the original.
struct Corpus {
  fs::path dir;
  std::size_t files = 0;
  std::size_t pdfs = 0;
  std::uint64_t bytes = 0;

  Corpus() {
    // The process id keeps benchmarks running side by side apart; clearing the directory first
    // removes leftovers from an earlier process with the same id.
    dir = fs::temp_directory_path() / fmt::format("sorvik-bench-mixed-{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    const auto pdf_files = find_files(
        "/usr/share/doc", [](const fs::path& p) { return p.extension() == ".pdf" && fs::file_size(p) <= (30u << 20); });
    const auto texts = find_files("/usr/share/doc", [](const fs::path& p) {
      const auto name = p.filename().string();
      return p.extension() == ".txt" || name == "README" || name == "copyright" || p.extension() == ".md";
    });
    // Packages can hold PDFs of the same name, and copy_file fails on an existing target, so the
    // index goes into the name, as in pdf/002-index.pdf.
    for (std::size_t i = 0; i < pdf_files.size() && i < kPdfs; ++i)
      add(pdf_files[i], fmt::format("pdf/{:03}-{}", i, pdf_files[i].filename().string()));
    // Must be read here, while the PDFs are still all that has been counted.
    pdfs = files;
    // Text for the made documents comes from the real text files, taken in turn.
    std::size_t t = 0;
    // The position t carries on through both loops below and wraps round when the texts run out.
    // Each round of the first loop takes four texts (Markdown and CSV share one), so the text
    // files start at the 101st. With no texts the modulo would divide by zero, hence the return
    // before the first call.
    auto next_text = [&] { return slurp(texts[t++ % texts.size()]); };
    if (texts.empty()) return;
    for (std::size_t i = 0; i < kEach; ++i) {
      const std::string text = next_text();
      write(fmt::format("md/{:03}.md", i), "# Notes\n\n" + text);
      std::string csv;
      // The first column is the length of the CSV so far, which gives a rising number: after the
      // row 0,"abc" with its newline, the next row starts with 8.
      for (const auto& l : lines_of(text, 400)) csv += fmt::format("{},\"{}\"\n", csv.size(), l);
      write(fmt::format("csv/{:03}.csv", i), csv);
      write_docx(place(fmt::format("docx/{:03}.docx", i)), lines_of(next_text(), 2000));
      write_xlsx(place(fmt::format("xlsx/{:03}.xlsx", i)), lines_of(next_text(), 2000));
      write_pptx(place(fmt::format("pptx/{:03}.pptx", i)), lines_of(next_text(), 300));
    }
    // The bound on i stops the loop after one pass over the texts, so a machine with few of them
    // ends up with fewer than 485 files.
    for (std::size_t i = 0; files < kTotal && i < texts.size(); ++i)
      write(fmt::format("txt/{:03}.txt", i), next_text());
  }
  ~Corpus() { fs::remove_all(dir); }

  // Counts the file before it exists, so call it exactly once for each file that will be written.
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
    // The temporary stream closes at the end of this statement, so the file is complete on return.
    std::ofstream(place(rel), std::ios::binary) << text;
    bytes += text.size();
  }
};

struct Figures {
  double seconds = 0;
  double cpu_seconds = 0;  // user + system, the processes it started included
  std::uint64_t peak = 0;
  std::size_t processes = 0;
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

// Indexes the corpus into a new database in a directory of its own, removed at the end. A failed
// count query is reported as 0 documents.
Figures index_with_sorvik(const Corpus& c, std::uint64_t* documents_with_text) {
  using namespace sorvik::indexer;
  const fs::path home = fs::temp_directory_path() / fmt::format("sorvik-bench-mixed-index-{}", ::getpid());
  fs::remove_all(home);
  fs::create_directories(home);
  auto db = sorvik::db::Db::open(home / "sorvik.db").value();
  const auto folder = sorvik::db::insert_folder(*db, c.dir.string()).value();
  Figures f;
  {
    sorvik::testing::TreeMemorySampler sampler(::getpid());
    // Both starting points are taken after the database is open and the folder inserted, so that
    // set-up is not in the figures.
    const auto t = std::chrono::steady_clock::now();
    const double cpu = cpu_so_far();
    if (!try_claim_job()) std::abort();
    set_job_folder(folder);
    run_index_folder(JobEnv{db, nullptr, nullptr, nullptr}, folder, c.dir.string(), false);
    // Wall time is read before the sampler and the workers are stopped, so shutting them down
    // doesn't lengthen it.
    f.seconds = since(t);
    sampler.stop();
    // The workers' CPU time counts once they have been waited for.
    sorvik::extract::end_idle_workers();
    f.cpu_seconds = cpu_so_far() - cpu;
    f.peak = sampler.peak_bytes();
    f.processes = sampler.most_processes();
  }
  *documents_with_text = static_cast<std::uint64_t>(
      db->read_connection()->query_int("SELECT COUNT(*) FROM documents WHERE has_content = 1").value_or(0));
  // Drops this function's hold on the database before its directory is deleted.
  db.reset();
  fs::remove_all(home);
  return f;
}

// recollindex over the same folder with a configuration of its own; none when it is missing.
std::optional<Figures> index_with_recoll(const Corpus& c) {
  const fs::path conf = fs::temp_directory_path() / fmt::format("sorvik-bench-mixed-recoll-{}", ::getpid());
  fs::remove_all(conf);
  fs::create_directories(conf);
  // The stream is closed before the fork, so recollindex finds the whole configuration.
  std::ofstream(conf / "recoll.conf") << "topdirs = " << c.dir.string() << "\nloglevel = 1\n";
  const auto t = std::chrono::steady_clock::now();
  const double cpu = cpu_so_far();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Keeps recollindex's output out of the benchmark's report.
    std::FILE* null = std::fopen("/dev/null", "w");
    if (null) {
      ::dup2(fileno(null), 1);
      ::dup2(fileno(null), 2);
    }
    ::execlp("recollindex", "recollindex", "-c", conf.c_str(), static_cast<char*>(nullptr));
    // Reached only when execlp fails. Returning instead would let the child carry on as a second
    // copy of main and delete the corpus; 127 is the code tested below.
    _exit(127);
  }
  Figures f;
  {
    // Follows the child rather than this process, so the benchmark's own memory stays out of
    // recollindex's peak.
    sorvik::testing::TreeMemorySampler sampler(pid);
    int status = 0;
    ::waitpid(pid, &status, 0);
    f.seconds = since(t);
    sampler.stop();
    // Has to come after waitpid, because RUSAGE_CHILDREN leaves out a child that hasn't been
    // waited for.
    f.cpu_seconds = cpu_so_far() - cpu;
    f.peak = sampler.peak_bytes();
    f.processes = sampler.most_processes();
    fs::remove_all(conf);
    // Gives no figures when the child was ended by a signal or could not start recollindex; other
    // exit codes still give figures.
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) return std::nullopt;
  }
  return f;
}

double mib(std::uint64_t b) { return static_cast<double>(b) / (1024.0 * 1024.0); }

}  // namespace

int main(int argc, char** argv) {
  // Stays first: a process started as a worker ends here, before it would build a corpus of its
  // own.
  if (auto code = sorvik::extract::run_extract_worker_if_asked(argc, argv)) return *code;
  // Line buffering shows each result as it comes even when the output is a pipe, and leaves no
  // finished line in the buffer for the forked child to inherit.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const Corpus corpus;
  std::printf("corpus: %zu files (%zu PDFs), %.1f MiB in %s\n", corpus.files, corpus.pdfs, mib(corpus.bytes),
              corpus.dir.c_str());
  if (corpus.pdfs < kPdfs)
    std::printf("note: only %zu PDFs under /usr/share/doc (run bench/mixed_corpus.sh)\n", corpus.pdfs);
  std::uint64_t with_text = 0;
  const Figures ours = index_with_sorvik(corpus, &with_text);
  const auto again = sorvik::extract::pool_figures();
  std::printf(
      "sorvik:      %.2f s, CPU %.2f s, peak %.0f MiB PSS over at most %zu processes (%u workers, budget %llu MiB), "
      "%llu documents with text; %llu run again with more memory, %llu sent again, %llu tried again, "
      "%llu workers started, %.1f s waited for memory\n",
      ours.seconds, ours.cpu_seconds, mib(ours.peak), ours.processes,
      sorvik::extract::worker_count(std::thread::hardware_concurrency()),
      static_cast<unsigned long long>(sorvik::extract::extraction_budget().total() >> 20),
      static_cast<unsigned long long>(with_text), static_cast<unsigned long long>(again.run_again_with_more_memory),
      static_cast<unsigned long long>(again.sent_again), static_cast<unsigned long long>(again.tried_again_after_death),
      static_cast<unsigned long long>(again.workers_started), again.seconds_waiting_for_memory);
  // Runs after Sorvik's figures are printed, on the same files, which last until corpus is
  // destroyed at the end of main.
  const auto recoll = index_with_recoll(corpus);
  if (!recoll) {
    std::printf("recollindex: not installed (run bench/mixed_corpus.sh)\n");
    return 0;
  }
  // The ratios that follow point different ways. Wall time is recollindex's over Sorvik's, so 20 s
  // against 10 s prints 2.00x and higher is better for Sorvik; CPU time and memory are Sorvik's
  // over recollindex's, so lower is better.
  std::printf("recollindex: %.2f s, CPU %.2f s, peak %.0f MiB PSS over at most %zu processes\n", recoll->seconds,
              recoll->cpu_seconds, mib(recoll->peak), recoll->processes);
  std::printf(
      "ratios: sorvik is %.2fx as fast (wall), uses %.2fx the CPU time; its peak memory is %.2fx recollindex's\n",
      recoll->seconds / ours.seconds, ours.cpu_seconds / recoll->cpu_seconds,
      static_cast<double>(ours.peak) / static_cast<double>(recoll->peak));
  return 0;
}
