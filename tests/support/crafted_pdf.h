// A crafted PDF of the kind that once took a parser to hundreds of megabytes: one page that
// uses thousands of simple fonts, each with its own long Widths array, so the document is
// mostly number objects. With the defaults it is about 4 MB. The page's text is `word`
// repeated, one show per font.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace sorvik::testing {

inline std::string crafted_pdf(std::string_view word, int fonts = 4000, int widths_per_font = 240) {
  std::vector<std::string> objects;  // object i + 1
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  std::string font_refs;
  for (int i = 0; i < fonts; ++i) font_refs += fmt::format("/F{} {} 0 R ", i, 5 + i);
  objects.push_back(fmt::format(
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << {}>> >> /Contents 4 0 R >>",
      font_refs));
  std::string content = "BT 12 TL\n";
  for (int i = 0; i < fonts; ++i) content += fmt::format("/F{} 9 Tf ({}) Tj T*\n", i, word);
  content += "ET\n";
  objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}endstream", content.size(), content));
  for (int i = 0; i < fonts; ++i) {
    std::string widths;
    widths.reserve(static_cast<std::size_t>(widths_per_font) * 4);
    for (int w = 0; w < widths_per_font; ++w) widths += fmt::format("{} ", 300 + (w * 7 + i) % 700);
    objects.push_back(
        fmt::format("<< /Type /Font /Subtype /TrueType /BaseFont /Crafted{} /FirstChar 0 /LastChar {} /Widths [{}] >>",
                    i, widths_per_font - 1, widths));
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = pdf.size();
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (const std::size_t off : offsets) pdf += fmt::format("{:010} 00000 n \n", off);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return pdf;
}

}  // namespace sorvik::testing
