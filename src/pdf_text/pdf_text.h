// Public entry of the PDF text extractor: the bytes of one PDF file in, its text in reading
// order out, within limits that bound the work and memory spent on one document.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "core/errors.h"

namespace sorvik::pdf_text {

// Bounds for one document. Passing any of them ends the extraction with a Limit failure.
struct Limits {
  std::uint64_t max_objects_visited = 4'000'000;     // object look-ups and page-tree steps
  std::uint32_t max_form_depth = 32;                 // forms inside forms; deeper Do is skipped
  std::uint32_t max_form_count = 10'000;             // Do operations followed per document
  std::uint64_t max_stream_bytes = 64ull << 20;      // one decoded stream
  std::uint64_t max_total_stream_bytes = 512ull << 20;  // all decoded streams of a document
  std::uint64_t max_output_bytes = 64ull << 20;      // the extracted text
  std::uint64_t max_operations = 50'000'000;         // content operators interpreted
  // Set by the caller to stop the extraction (a time-out or a cancel); looked at wherever the
  // extractor counts its work. Null: never stopped.
  const std::atomic<bool>* cancel = nullptr;
};

enum class FailureKind : std::uint8_t {
  Pdf,    // the document cannot be loaded or decrypted with the empty password
  Abort,  // a malformed construct that the extractor cannot get past
  Limit,  // one of the Limits was passed
};

struct Failure {
  FailureKind kind = FailureKind::Abort;
  std::string message;
  // "PDF error: ..." for Pdf; the message itself otherwise.
  std::string text() const;
};

// The text of a whole document, or why there is none. Never throws.
std::expected<std::string, Failure> extract_pdf_text(std::span<const std::uint8_t> bytes,
                                                     const Limits& limits = {});

// The form the content extractor uses: any failure becomes Msg "folioscan: {text}".
// Callers that must tell a damaged document (Abort, Limit) from an unreadable one (Pdf)
// call extract_pdf_text instead.
Result<std::string> extract_text(std::span<const std::uint8_t> bytes, const Limits& limits = {});

}  // namespace sorvik::pdf_text
