// The PDF text extractor on any bytes, with the limits it runs with in the indexer.
#include <cstdint>
#include <span>

#include "pdf_text/pdf_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = sorvik::pdf_text::extract_pdf_text(std::span<const std::uint8_t>(data, size));
  if (!text) (void)text.error().text();
  return 0;
}
