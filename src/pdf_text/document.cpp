// The document frame: load and decrypt, walk the page tree with inherited attributes, and run
// the interpreter over each page's content into one text.
#include <qpdf/QPDFExc.hh>

#include <set>
#include <vector>

#include "pdf_text/interpreter.h"
#include "pdf_text/pdf_text.h"

namespace sorvik::pdf_text {

namespace {

// Turns the bytes of a PDF into one string, or into a Failure that tells what kind of error
// stopped it. extract_pdf_text opens the file, collects the page objects with walk_pages and
// passes them in order to extract_page, which looks up the inherited resources and page box, joins
// the content streams and has them interpreted into a shared TextSink. The ExtractionContext and
// the sink live as long as the whole extraction, so counters and text carry over from page to
// page.
constexpr std::size_t kMaxWaitingKidLists = 256;
constexpr int kMaxParentChain = 1024;

struct KidList {
  Obj kids;
  int next = 0;
};

// Pages in document order, depth-first over Kids, bounded by the object count.
std::vector<Obj> walk_pages(Doc& doc) {
  std::vector<Obj> pages;
  Obj trailer = doc.qpdf().getTrailer();
  Obj root = trailer.getKey("/Root");
  if (!root.isIndirect() || !root.isDictionary()) return pages;
  Obj pages_node = root.getKey("/Pages");
  if (!pages_node.isIndirect() || !pages_node.isDictionary()) return pages;
  Obj kids = doc.entry(pages_node, "Kids");
  if (!kids.isArray()) return pages;

  std::uint64_t budget = doc.qpdf().getObjectCount();
  std::vector<KidList> stack;
  KidList current{kids, 0};
  while (true) {
    if (current.next >= current.kids.getArrayNItems()) {
      if (stack.empty()) break;
      current = stack.back();
      stack.pop_back();
      continue;
    }
    // A kid costs one unit even when it is skipped below, so a loop in Kids ends once the object
    // count is used up.
    if (budget == 0) break;
    --budget;
    doc.visit();
    Obj kid = current.kids.getArrayItem(current.next++);
    if (!kid.isIndirect() || !kid.isDictionary()) continue;
    auto type = name_of(kid.getKey("/Type"));
    if (!type) continue;
    if (*type == "Page") {
      pages.push_back(kid);
    } else if (*type == "Pages") {
      // At most 255 lists wait on the stack, 256 with the current one; a Pages node met beyond
      // that is passed over with its subtree.
      if (stack.size() >= kMaxWaitingKidLists - 1) continue;
      // A list with nothing left is not saved. With Kids [A, B, C], where B holds D and E, the
      // root list waits at index 2 while D and E are taken, giving A, D, E, C.
      if (current.next < current.kids.getArrayNItems()) stack.push_back(current);
      Obj sub = doc.entry(kid, "Kids");
      current = KidList{sub.isArray() ? sub : Obj::newArray(), 0};
    }
  }
  return pages;
}

// The first value of a key along the Parent chain that the accept function takes.
template <class Accept>
auto inherited(Doc& doc, Obj page, const char* key, Accept accept) -> decltype(accept(page)) {
  Obj node = page;
  std::set<QPDFObjGen> seen;
  for (int i = 0; i < kMaxParentChain; ++i) {
    // A value that accept refuses counts as absent, so a malformed entry on the page gives way to
    // a usable one higher up.
    if (auto v = accept(doc.entry(node, key))) return v;
    Obj parent = doc.entry(node, "Parent");
    if (!parent.isIndirect() || !parent.isDictionary()) break;
    if (!seen.insert(parent.getObjGen()).second) break;
    node = parent;
  }
  return std::nullopt;
}

std::string page_content(Doc& doc, Obj page) {
  std::string content;
  Obj contents = doc.entry(page, "Contents");
  auto add = [&](Obj s) {
    if (!s.isStream()) return;
    content += doc.stream_bytes(s);
    // The line break keeps the last token of one stream apart from the first of the next: ET and
    // BT must not become ETBT.
    content += '\n';
  };
  if (contents.isStream()) {
    add(contents);
  } else if (contents.isArray()) {
    for (int i = 0; i < contents.getArrayNItems(); ++i) {
      Obj item = contents.getArrayItem(i);
      if (item.isIndirect()) add(item);
    }
  }
  return content;
}

void extract_page(ExtractionContext& ctx, Doc& doc, Obj page, TextSink& sink) {
  // ctx outlives the page, so its font cache is emptied here, while form_count keeps adding up
  // over the document.
  ctx.font_cache.clear();
  Obj resources = inherited(doc, page, "Resources", [](Obj v) -> std::optional<Obj> {
                    if (v.isDictionary()) return v;
                    return std::nullopt;
                  }).value_or(Obj::newDictionary());
  // A missing or short MediaBox is common in otherwise good files: take US Letter.
  double lly = 0, ury = 792;
  auto box = inherited(doc, page, "MediaBox", [&](Obj v) -> std::optional<std::vector<double>> {
    if (!v.isArray()) return std::nullopt;
    std::vector<double> nums;
    for (int i = 0; i < v.getArrayNItems(); ++i) {
      Obj n = v.getArrayItem(i);
      if (!is_number(n)) return std::nullopt;
      nums.push_back(n.getNumericValue());
    }
    if (nums.size() < 4) return std::nullopt;
    return nums;
  });
  if (box) {
    lly = (*box)[1];
    ury = (*box)[3];
  }
  // With the default box, y = 700 becomes 792 - 700 = 92, so y grows downwards from the top of the
  // page.
  sink.flip = Matrix{1, 0, 0, -1, 0, ury - lly};
  std::string content = page_content(doc, page);
  process_content_stream(ctx, doc, content, resources, sink);
  // Pages are separate lines: the last word of a page never runs into the next page's first.
  sink.end_page();
}

}  // namespace

std::string Failure::text() const {
  if (kind == FailureKind::Pdf) return "PDF error: " + message;
  return message;
}

std::expected<std::string, Failure> extract_pdf_text(std::span<const std::uint8_t> bytes, const Limits& limits) {
  QPDF qpdf;
  qpdf.setSuppressWarnings(true);
  try {
    // qpdf does not copy the buffer: bytes must stay valid for as long as the QPDF object is in
    // use.
    qpdf.processMemoryFile("document", reinterpret_cast<const char*>(bytes.data()), bytes.size(), "");
  } catch (const std::exception& e) {
    return std::unexpected(Failure{FailureKind::Pdf, e.what()});
  }
  Doc doc(qpdf, limits);
  TextSink sink;
  sink.max_output = limits.max_output_bytes;
  ExtractionContext ctx;
  try {
    for (Obj page : walk_pages(doc)) {
      try {
        extract_page(ctx, doc, page, sink);
      } catch (const Abort&) {
        // The rest of a damaged page is lost; the other pages still count.
        sink.end_page();
      }
    }
  } catch (const LimitExceeded& e) {
    return std::unexpected(Failure{FailureKind::Limit, e.what()});
  } catch (const QPDFExc& e) {
    // QPDFExc derives from std::exception, so its handler must come first or the failure would be
    // reported as Abort.
    return std::unexpected(Failure{FailureKind::Pdf, e.what()});
  } catch (const std::exception& e) {
    return std::unexpected(Failure{FailureKind::Abort, e.what()});
  }
  return std::move(sink.out);
}

Result<std::string> extract_text(std::span<const std::uint8_t> bytes, const Limits& limits) {
  auto text = extract_pdf_text(bytes, limits);
  if (!text) return fail(AppError::msg("folioscan: " + text.error().text()));
  return std::move(*text);
}

}  // namespace sorvik::pdf_text
