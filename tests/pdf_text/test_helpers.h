// Shared helpers of the PDF text tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "pdf_builder.h"
#include "pdf_text/pdf_text.h"

namespace sorvik::pdf_text::testing {

inline std::string extract_ok(const std::string& pdf, const Limits& limits = {}) {
  auto text = extract_pdf_text(as_bytes(pdf), limits);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().text());
  return text ? *text : std::string("<failed>");
}

// The text of a one-page document without the line break that ends every page.
inline std::string page_text(const std::string& pdf, const Limits& limits = {}) {
  std::string text = extract_ok(pdf, limits);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A one-page document with Helvetica as /F1 and the given content.
inline std::string helvetica_page(const std::string& content, const std::string& extra_resources = "") {
  PdfBuilder b;
  int font = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  return one_page(b, content, "/F1 " + std::to_string(font) + " 0 R", extra_resources);
}

}  // namespace sorvik::pdf_text::testing
