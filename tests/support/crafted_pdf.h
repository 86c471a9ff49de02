// Crafted PDFs of the kind that once took a parser to hundreds of megabytes. crafted_pdf: one
// page that uses thousands of simple fonts, each with its own long Widths array, so the
// document is mostly number objects; with the defaults it is about 4 MB, and the page's text is
// `word` repeated, one show per font. crafted_cid_pdf: a small file (about 600 KB) whose one CID
// font has a width array of 250,000 sub-arrays, compressed in an object stream.
#pragma once

#include <zlib.h>

#include <cstdint>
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

inline std::string deflated(std::string_view data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
            static_cast<uLong>(data.size()), 9);
  out.resize(size);
  return out;
}

// The page shows `word` in a Type 0 font (Identity-H, a ToUnicode map to Latin-1); the
// descendant font, in a Flate object stream, has `subarrays` width entries "cid [w]".
inline std::string crafted_cid_pdf(std::string_view word, int subarrays = 250'000) {
  std::string shown;
  for (const unsigned char c : word) shown += fmt::format("00{:02X}", c);
  const std::string content = fmt::format("BT /F0 12 Tf 72 700 Td <{}> Tj ET\n", shown);
  const std::string to_unicode =
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /Crafted def "
      "1 begincodespacerange <0000> <FFFF> endcodespacerange "
      "1 beginbfrange <0000> <00FF> <0000> endbfrange endcmap CMapName currentdict /CMap defineresource pop end end\n";
  std::string widths;
  widths.reserve(static_cast<std::size_t>(subarrays) * 16);
  std::uint32_t seed = 12345;
  for (int i = 0; i < subarrays; ++i) {
    seed = seed * 1103515245u + 12345u;
    widths += fmt::format("{} [{}] ", i, 300 + (seed >> 16) % 8 * 50);
  }
  const std::string cid_font = fmt::format(
      "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Crafted /CIDSystemInfo << /Registry (Adobe) /Ordering "
      "(Identity) /Supplement 0 >> /DW 1000 /W [{}] >>",
      widths);
  const std::string objstm_body = "6 0 " + cid_font;
  const std::string objstm_data = deflated(objstm_body);

  std::vector<std::string> direct(8);  // objects 1..7 written directly (6 lives in the stream)
  direct[1] = "<< /Type /Catalog /Pages 2 0 R >>";
  direct[2] = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
  direct[3] =
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F0 5 0 R >> >> /Contents 4 0 R "
      ">>";
  direct[4] = fmt::format("<< /Length {} >>\nstream\n{}endstream", content.size(), content);
  direct[5] =
      "<< /Type /Font /Subtype /Type0 /BaseFont /Crafted /Encoding /Identity-H /DescendantFonts [6 0 R] "
      "/ToUnicode 7 0 R >>";
  direct[7] = fmt::format("<< /Length {} >>\nstream\n{}endstream", to_unicode.size(), to_unicode);

  std::string pdf = "%PDF-1.5\n";
  std::vector<std::size_t> offset(10, 0);
  for (int i : {1, 2, 3, 4, 5, 7}) {
    offset[i] = pdf.size();
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i, direct[i]);
  }
  offset[8] = pdf.size();
  pdf += fmt::format("8 0 obj\n<< /Type /ObjStm /N 1 /First 4 /Filter /FlateDecode /Length {} >>\nstream\n",
                     objstm_data.size());
  pdf += objstm_data;
  pdf += "\nendstream\nendobj\n";
  offset[9] = pdf.size();
  // The cross-reference stream: type (1 byte), offset or stream number (4), generation or index (2).
  std::string xref;
  auto entry = [&](int type, std::uint32_t field2, std::uint16_t field3) {
    xref.push_back(static_cast<char>(type));
    for (int b = 3; b >= 0; --b) xref.push_back(static_cast<char>((field2 >> (8 * b)) & 0xff));
    xref.push_back(static_cast<char>(field3 >> 8));
    xref.push_back(static_cast<char>(field3 & 0xff));
  };
  entry(0, 0, 0xffff);
  for (int i = 1; i <= 9; ++i) {
    if (i == 6) {
      entry(2, 8, 0);
    } else {
      entry(1, static_cast<std::uint32_t>(offset[i]), 0);
    }
  }
  pdf += fmt::format("9 0 obj\n<< /Type /XRef /Size 10 /W [1 4 2] /Root 1 0 R /Length {} >>\nstream\n", xref.size());
  pdf += xref;
  pdf += fmt::format("\nendstream\nendobj\nstartxref\n{}\n%%EOF\n", offset[9]);
  return pdf;
}

}  // namespace sorvik::testing
