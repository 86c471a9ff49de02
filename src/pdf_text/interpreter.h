// The content-stream interpreter: the text-positioning part of the graphics state, the text
// operators, form XObjects, and the hand-off of every shown character to the text sink.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "pdf_text/core.h"
#include "pdf_text/font.h"
#include "pdf_text/sink.h"

namespace sorvik::pdf_text {

// Per-document interpreter state.
struct ExtractionContext {
  // Fonts built on the current page, keyed by the font dictionary's identity (not by the
  // resource name, which forms may bind to another font).
  std::map<std::string, FontPtr> font_cache;
  std::uint32_t form_depth = 0;
  std::uint32_t form_count = 0;
};

// Interprets one page's or form's content with its resources.
void process_content_stream(ExtractionContext& ctx, Doc& doc, std::string_view content, Obj resources,
                            TextSink& sink);

}  // namespace sorvik::pdf_text
