// The text of one file, chosen by its lower-case extension: plain text (txt, md, markdown,
// csv) with its decoding rules, PDF through the PDF text extractor, and the ZIP-packaged
// office formats (docx, hwpx, pptx, xlsx). Runs on a parser thread (see parser.h).
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/errors.h"

namespace sorvik::extract {

// Text (possibly empty), or none when the extension is not one that is read (nothing is
// opened then), or the error: Io, Zip, Xml, or Msg "folioscan: ..." for an unreadable PDF.
using ExtractResult = Result<std::optional<std::string>>;

// Raised when an extractor gives up on a damaged document in a way that is not a plain read
// error (a malformed or over-limit PDF). The parser thread catches it and reports a panic.
class ExtractAbort : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The lower-cased (ASCII only) extension of the final component: none for no '.', for a name
// whose only '.' is the first character and for ".."; "" for a name ending in '.'.
std::optional<std::string> file_ext_lower(const std::filesystem::path& path);

// md, txt, csv, pdf, docx, hwpx, pptx, xlsx, markdown.
bool is_extractable_ext(const std::filesystem::path& path);

// txt, md, markdown, csv: the formats read by the plain-text rules.
bool is_plain_text_ext(const std::filesystem::path& path);

// Raised at a reader's loop head once the extraction on this thread was asked to stop.
class ExtractStopped : public ExtractAbort {
 public:
  ExtractStopped() : ExtractAbort("extraction stopped") {}
};

// The stop request that the extraction on the calling thread obeys, for the life of the scope
// (run_parser's thread sets its own). Threads without one never stop early.
class StopScope {
 public:
  explicit StopScope(const std::atomic<bool>* stop);
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  const std::atomic<bool>* outer_;
};

// The calling thread's stop request, or null.
const std::atomic<bool>* current_stop_request();
// Throws ExtractStopped when the calling thread's extraction was asked to stop.
void throw_if_stopped();

// May throw ExtractAbort (and, like any code, std::bad_alloc); run it through run_parser.
ExtractResult extract_text(const std::filesystem::path& path);

// Plain-text reader alone (whole file read, decoded by the plain-text rules).
Result<std::string> extract_plain_text(const std::filesystem::path& path);

}  // namespace sorvik::extract
