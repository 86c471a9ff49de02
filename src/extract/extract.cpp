// Dispatch of extract_text by extension, the plain-text reader and the hand-off to the PDF
// text extractor.
#include "extract/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <array>
#include <cstdint>
#include <span>

#include "extract/decode.h"
#include "files/file_io.h"
#include "extract/office.h"
#include "extract/zip_reader.h"
#include "pdf_text/pdf_text.h"
#include "text/utf8.h"

namespace sorvik::extract {

namespace {

// The stop request of the extraction running on this thread; set only through StopScope.
thread_local const std::atomic<bool>* tls_stop = nullptr;

ExtractResult extract_pdf(const std::filesystem::path& path) {
  // fs-gate: child the extraction worker's own read (extract_text runs only in worker_main)
  auto bytes = files::read_whole_file(path);
  if (!bytes) return fail(bytes.error());
  throw_if_stopped();
  const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  pdf_text::Limits limits;
  limits.cancel = tls_stop;
  auto text = pdf_text::extract_pdf_text(view, limits);
  if (text) return std::optional<std::string>(std::move(*text));
  // A document that cannot be opened is an error of this file; anything the extractor had
  // to abandon midway is an abort, reported at the parser thread's boundary.
  if (text.error().kind == pdf_text::FailureKind::Pdf) return fail(AppError::msg("folioscan: " + text.error().text()));
  throw ExtractAbort(text.error().text());
}

ExtractResult some(Result<std::string> r) {
  if (!r) return fail(r.error());
  return std::optional<std::string>(std::move(*r));
}

}  // namespace

StopScope::StopScope(const std::atomic<bool>* stop) : outer_(tls_stop) { tls_stop = stop; }
StopScope::~StopScope() { tls_stop = outer_; }

const std::atomic<bool>* current_stop_request() { return tls_stop; }

void throw_if_stopped() {
  if (const auto* stop = tls_stop; stop && stop->load(std::memory_order_relaxed)) throw ExtractStopped();
}

Result<std::string> extract_plain_text(const std::filesystem::path& path) {
  // fs-gate: child the extraction worker's own read (extract_text runs only in worker_main)
  auto bytes = files::read_whole_file(path);
  if (!bytes) return fail(bytes.error());
  throw_if_stopped();  // the read may have been long: a given-up parser goes no further
  return decode_plain_text(*bytes);
}

ExtractResult extract_text(const std::filesystem::path& path) {
  const auto ext = file_ext_lower(path);
  if (!ext) return std::optional<std::string>();
  if (is_plain_text_ext(path)) return some(extract_plain_text(path));
  if (*ext == "pdf") return extract_pdf(path);
  if (*ext == "docx") return some(extract_docx(path));
  if (*ext == "hwpx") return some(extract_hwpx(path));
  if (*ext == "pptx") return some(extract_pptx(path));
  if (*ext == "xlsx") return some(extract_xlsx(path));
  return std::optional<std::string>();
}

namespace {

constexpr std::array<std::string_view, 9> kExtractable = {"md",   "txt",  "csv",  "pdf",     "docx",
                                                          "hwpx", "pptx", "xlsx", "markdown"};

}  // namespace

std::optional<std::string> file_ext_lower(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return std::nullopt;
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

bool is_plain_text_ext(const std::filesystem::path& path) {
  const auto ext = file_ext_lower(path);
  return ext && (*ext == "txt" || *ext == "md" || *ext == "markdown" || *ext == "csv");
}

bool is_extractable_ext(const std::filesystem::path& path) {
  const auto ext = file_ext_lower(path);
  if (!ext) return false;
  for (const auto e : kExtractable) {
    if (*ext == e) return true;
  }
  return false;
}

}  // namespace sorvik::extract
