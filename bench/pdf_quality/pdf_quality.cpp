// Hand-run quality tool: for every PDF under a folder, the agreement of our words with the
// words of `pdftotext -layout`, and our pages per second against pdftotext's in the same run.
//   pdf_quality FOLDER [--worst N] [--csv FILE]
#include <qpdf/QPDF.hh>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/pdf_quality/word_agreement.h"
#include "pdf_text/pdf_text.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Scores our PDF text extractor against pdftotext over a folder tree. main gathers the .pdf paths
// and, for each one, loads the bytes, counts the pages, times our extraction from those bytes,
// then times a pdftotext run on the same path. A file pdftotext rejects leaves no row and adds
// nothing to the totals, while one that only our extractor rejects keeps its row, with agreement 0
// and the error text as its note. The rows then feed the summary, the worst list and the optional
// CSV.
struct Row {
  std::string path;
  int pages = 0;
  double agreement = 0;
  double ours_s = 0, theirs_s = 0;
  std::string note;
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Inside single quotes the shell takes every character literally, so an inner quote has to close
// the string, add an escaped quote and reopen it: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Reads the pipe to its end before pclose, which waits for the child and returns its status; `ok`
// must not be null and ends up true only on exit status 0.
std::string run_pdftotext(const fs::path& p, bool* ok) {
  std::string cmd = "pdftotext -q -layout " + quote(p.string()) + " - 2>/dev/null";
  FILE* f = popen(cmd.c_str(), "r");
  std::string out;
  if (!f) {
    *ok = false;
    return out;
  }
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  *ok = pclose(f) == 0;
  return out;
}

// Runs outside both timed spans. A file qpdf cannot parse counts as 0 pages, yet its extraction
// times still enter the totals.
int page_count(const std::string& bytes) {
  try {
    QPDF q;
    q.setSuppressWarnings(true);
    q.processMemoryFile("count", bytes.data(), bytes.size(), "");
    return static_cast<int>(q.getAllPages().size());
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: pdf_quality FOLDER [--worst N] [--csv FILE]\n";
    return 2;
  }
  std::size_t worst = 15;
  std::string csv;
  // Options are read in flag and value pairs, so a last flag without a value is ignored, as is an
  // unknown pair.
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--worst") worst = std::stoul(argv[i + 1]);
    if (a == "--csv") csv = argv[i + 1];
  }
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(argv[1], fs::directory_options::skip_permission_denied)) {
    if (e.is_regular_file() && e.path().extension() == ".pdf") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<Row> rows;
  double ours_total = 0, theirs_total = 0;
  long pages_total = 0;
  int failures = 0;
  for (const auto& p : files) {
    std::string bytes = read_all(p);
    Row r;
    r.path = p.string();
    r.pages = page_count(bytes);
    auto t0 = Clock::now();
    auto ours = sorvik::pdf_text::extract_pdf_text(
        {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    auto t1 = Clock::now();
    bool ok = true;
    std::string theirs = run_pdftotext(p, &ok);
    // The span since t1 covers starting the process and its own reading of the file, while ours
    // began with the bytes already in memory.
    auto t2 = Clock::now();
    if (!ok) continue;  // pdftotext cannot read it either: no reference
    r.ours_s = std::chrono::duration<double>(t1 - t0).count();
    r.theirs_s = std::chrono::duration<double>(t2 - t1).count();
    if (ours) {
      r.agreement = sorvik::pdf_quality::word_agreement(*ours, theirs);
    } else {
      r.note = ours.error().text();
      ++failures;
    }
    ours_total += r.ours_s;
    theirs_total += r.theirs_s;
    pages_total += r.pages;
    rows.push_back(r);
  }
  if (rows.empty()) {
    std::cerr << "no readable PDF files\n";
    return 1;
  }
  std::vector<double> agreements;
  for (const auto& r : rows) agreements.push_back(r.agreement);
  std::sort(agreements.begin(), agreements.end());
  // With an even number of files this takes the upper of the two middle values: for 10 files,
  // index 5. The p10 below is index 1 then.
  double median = agreements[agreements.size() / 2];
  double mean = 0;
  for (double a : agreements) mean += a;
  mean /= static_cast<double>(agreements.size());
  std::printf("files: %zu  pages: %ld  failures: %d\n", rows.size(), pages_total, failures);
  std::printf("agreement: median %.3f  mean %.3f  p10 %.3f\n", median, mean, agreements[agreements.size() / 10]);
  // The page total cancels out of the ratio, so 2.00 means that we took half of pdftotext's time.
  std::printf("pages/s: ours %.1f  pdftotext %.1f  ratio %.2f\n", pages_total / ours_total,
              pages_total / theirs_total, theirs_total / ours_total);
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.agreement < b.agreement; });
  std::printf("worst files:\n");
  for (std::size_t i = 0; i < std::min(worst, rows.size()); ++i)
    std::printf("  %.3f  %4d pages  %s %s\n", rows[i].agreement, rows[i].pages, rows[i].path.c_str(), rows[i].note.c_str());
  if (!csv.empty()) {
    std::ofstream out(csv);
    out << "path,pages,agreement,ours_s,pdftotext_s,note\n";
    for (const auto& r : rows)
      out << '"' << r.path << "\"," << r.pages << ',' << r.agreement << ',' << r.ours_s << ',' << r.theirs_s << ",\""
          << r.note << "\"\n";
  }
  return 0;
}
