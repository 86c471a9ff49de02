// Writes small PDF files for tests: numbered objects, an exact cross-reference table, and a
// one-page document helper with fonts and XObjects given as PDF source text.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace sorvik::pdf_text::testing {

class PdfBuilder {
 public:
  // Adds an object with the given source; returns its number.
  int add(const std::string& body) {
    objects_.push_back(body);
    return static_cast<int>(objects_.size());
  }
  // Adds a stream object; the Length entry is supplied.
  int add_stream(const std::string& dict_entries, const std::string& data) {
    return add("<< " + dict_entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
               "\nendstream");
  }
  // Reserves an object number to fill later (for cycles).
  int reserve() { return add("null"); }
  void set(int number, const std::string& body) { objects_[static_cast<std::size_t>(number - 1)] = body; }

  std::string build(int root, const std::string& extra_trailer = "") const {
    std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects_.size(); ++i) {
      offsets.push_back(out.size());
      out += std::to_string(i + 1) + " 0 obj\n" + objects_[i] + "\nendobj\n";
    }
    std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects_.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t off : offsets) {
      std::string n = std::to_string(off);
      out += std::string(10 - n.size(), '0') + n + " 00000 n \n";
    }
    out += "trailer\n<< /Size " + std::to_string(objects_.size() + 1) + " /Root " + std::to_string(root) + " 0 R " +
           extra_trailer + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
  }

 private:
  std::vector<std::string> objects_;
};

// A one-page document: page content, a Font resource dictionary body ("/F1 5 0 R ...") and
// extra resources. Objects the caller adds to `b` before calling can be referenced.
inline std::string one_page(PdfBuilder& b, const std::string& content, const std::string& fonts,
                            const std::string& extra_resources = "", const std::string& page_extra = "") {
  int contents = b.add_stream("", content);
  int pages = b.reserve();
  int page = b.add("<< /Type /Page /Parent " + std::to_string(pages) + " 0 R /MediaBox [0 0 612 792] /Contents " +
                   std::to_string(contents) + " 0 R /Resources << /Font << " + fonts + " >> " + extra_resources +
                   " >> " + page_extra + " >>");
  b.set(pages, "<< /Type /Pages /Kids [" + std::to_string(page) + " 0 R] /Count 1 >>");
  int catalog = b.add("<< /Type /Catalog /Pages " + std::to_string(pages) + " 0 R >>");
  return b.build(catalog);
}

inline std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Hexadecimal source of a byte string, for <...> operands.
inline std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline std::string to_unicode_cmap(const std::string& blocks) {
  return "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
         "1 begincodespacerange <00> <FF> endcodespacerange\n" +
         blocks + "\nendcmap CMapName currentdict /CMap defineresource pop end end";
}

}  // namespace sorvik::pdf_text::testing
