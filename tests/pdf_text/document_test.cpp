// The document frame: page tree walk, inherited attributes, encryption, and hostile input
// that must end in an error within the limits.
#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <zlib.h>

#include "test_helpers.h"

namespace sorvik::pdf_text::testing {
namespace {

// The root node lists the inner Pages node before the second page, so a correct walk goes down
// into the inner node for "first" and only then comes back for "second". The truncation test cuts
// this same file short.
std::string two_pages_with_inheritance() {
  PdfBuilder b;
  int font = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  int c1 = b.add_stream("", "BT /F1 12 Tf 72 700 Td (first) Tj ET");
  int c2 = b.add_stream("", "BT /F1 12 Tf 72 700 Td (second) Tj ET");
  // Both Pages nodes need their object numbers before their bodies exist, because children name
  // their Parent and parents name their Kids. The bodies follow through set once the page numbers
  // are known.
  int pages = b.reserve();
  int inner = b.reserve();
  // Page 1 inherits Resources and MediaBox from the inner Pages node.
  int p1 = b.add("<< /Type /Page /Parent " + std::to_string(inner) + " 0 R /Contents " + std::to_string(c1) + " 0 R >>");
  // The Contents array also names object 999, which is never added, and neither this page nor its
  // parent has a MediaBox. The text "second" is still expected, so neither gap may cost the page.
  int p2 = b.add("<< /Type /Page /Parent " + std::to_string(pages) + " 0 R /Contents [" + std::to_string(c2) +
                 " 0 R 999 0 R] /Resources << /Font << /F1 " + std::to_string(font) + " 0 R >> >> >>");
  b.set(inner, "<< /Type /Pages /Parent " + std::to_string(pages) + " 0 R /Kids [" + std::to_string(p1) +
                   " 0 R] /Count 1 /MediaBox [0 0 612 792] /Resources << /Font << /F1 " + std::to_string(font) +
                   " 0 R >> >> >>");
  b.set(pages, "<< /Type /Pages /Kids [" + std::to_string(inner) + " 0 R " + std::to_string(p2) + " 0 R] /Count 2 >>");
  int catalog = b.add("<< /Type /Catalog /Pages " + std::to_string(pages) + " 0 R >>");
  return b.build(catalog);
}

TEST(PdfDocument, WalksPagesInOrderWithInheritedResources) {
  EXPECT_EQ(extract_ok(two_pages_with_inheritance()), "\n\nfirst\nsecond\n");
}

// A catalog without a Pages entry counts as a document with no pages: extraction succeeds and
// yields an empty string.
TEST(PdfDocument, MissingPageTreeGivesEmptyText) {
  PdfBuilder b;
  int catalog = b.add("<< /Type /Catalog >>");
  EXPECT_EQ(extract_ok(b.build(catalog)), "");
}

TEST(PdfDocument, ReadableDocumentsSurviveOddButHarmlessConstructs) {
  // A two-number MediaBox, an Indexed colour space and an unknown colour space name change
  // nothing about the text.
  PdfBuilder b;
  int font = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  // CS0 is defined in the page's Resources as a two-entry palette, and "1 sc" picks its second
  // entry. CS1 is defined nowhere. Both come before the text, so an error in colour handling would
  // lose "kept".
  int contents = b.add_stream("", "/CS0 cs 1 sc /CS1 CS BT /F1 12 Tf 72 700 Td (kept) Tj ET");
  int pages = b.reserve();
  int page = b.add("<< /Type /Page /Parent " + std::to_string(pages) + " 0 R /MediaBox [612 792] /ArtBox [0 0] "
                   "/Contents " + std::to_string(contents) + " 0 R /Resources << /Font << /F1 " +
                   std::to_string(font) + " 0 R >> /ColorSpace << /CS0 [/Indexed /DeviceRGB 1 <FF000000FF00>] >> >> >>");
  b.set(pages, "<< /Type /Pages /Kids [" + std::to_string(page) + " 0 R] /Count 1 >>");
  int catalog = b.add("<< /Type /Catalog /Pages " + std::to_string(pages) + " 0 R >>");
  EXPECT_EQ(page_text(b.build(catalog)), "\n\nkept");
}

TEST(PdfDocument, EncryptedWithEmptyPasswordIsReadOtherwiseRefused) {
  std::string plain = helvetica_page("BT /F1 12 Tf 72 700 Td (secret) Tj ET");
  // Rewrites the plain file in memory with revision 6 encryption. Only the user password varies,
  // so the two outcomes below depend on that alone.
  auto encrypt = [&](const char* user) {
    QPDF q;
    // QPDF reads from the caller's buffer without copying it, so plain has to outlive q. It does,
    // being a local of the enclosing test.
    q.processMemoryFile("plain", plain.data(), plain.size());
    QPDFWriter w(q);
    w.setOutputMemory();
    w.setR6EncryptionParameters(user, "owner", true, true, true, true, true, true, qpdf_r3p_full, true);
    w.write();
    // The buffer exists only after write() has finished, and its bytes are copied into the
    // returned string.
    auto buf = w.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
  };
  EXPECT_EQ(page_text(encrypt("")), "\n\nsecret");
  auto refused = extract_pdf_text(as_bytes(encrypt("user-password")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, FailureKind::Pdf);
  // The same refusal seen through extract_text: only the start of the detail is fixed, so the
  // wording after the prefix may change.
  auto as_app = extract_text(as_bytes(encrypt("user-password")));
  ASSERT_FALSE(as_app.has_value());
  EXPECT_TRUE(as_app.error().detail().starts_with("folioscan: PDF error: ")) << as_app.error().detail();
}

TEST(PdfDocument, GarbageAndTruncatedInput) {
  EXPECT_EQ(extract_pdf_text(as_bytes(std::string("not a pdf at all"))).error().kind, FailureKind::Pdf);
  EXPECT_FALSE(extract_pdf_text(as_bytes(std::string())).has_value());
  // Cut in the middle of the page content: qpdf recovers what it can, and nothing crashes.
  std::string full = two_pages_with_inheritance();
  for (std::size_t cut : {full.size() / 4, full.size() / 2, full.size() - 40}) {
    auto text = extract_pdf_text(as_bytes(full.substr(0, cut)));
    // Failure and partial text are both accepted for a cut file. The bound of 20 leaves little
    // slack over the 15 bytes that the whole file gives ("\n\nfirst\nsecond\n"), so recovery may
    // not repeat pages or add much stray text.
    if (text) {
      EXPECT_LE(text->size(), 20u);
    }
  }
}

TEST(PdfDocument, CyclicTreesEnd) {
  PdfBuilder b;
  int font = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  int contents = b.add_stream("", "BT /F1 12 Tf 72 700 Td (x) Tj ET");
  int pages = b.reserve();
  int page = b.reserve();
  // Kids lists itself and the page; the page's Parent chain loops without MediaBox.
  b.set(pages, "<< /Type /Pages /Parent " + std::to_string(pages) + " 0 R /Kids [" + std::to_string(page) + " 0 R " +
                   std::to_string(pages) + " 0 R] /Count 1 >>");
  b.set(page, "<< /Type /Page /Parent " + std::to_string(pages) + " 0 R /Contents " + std::to_string(contents) +
                  " 0 R /Resources << /Font << /F1 " + std::to_string(font) + " 0 R >> >> >>");
  int catalog = b.add("<< /Type /Catalog /Pages " + std::to_string(pages) + " 0 R >>");
  auto text = extract_pdf_text(as_bytes(b.build(catalog)));
  // A loop in the tree is not an error: the page reached before it must still give its text.
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find('x'), std::string::npos);
  EXPECT_LE(text->size(), 40u);  // bounded by the object count, not endless
}

// compressBound gives the worst-case size, so a single call has enough room. The size variable
// goes in as the capacity and comes back as the compressed length, to which the string is then
// cut.
std::string deflate(const std::string& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
            static_cast<uLong>(data.size()), 9);
  out.resize(size);
  return out;
}

TEST(PdfDocument, HugeStreamsEndInALimitError) {
  // 80 MiB of spaces inflate from a stream of about 80 KiB.
  PdfBuilder b;
  int font = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  // Spaces are only separators in a content stream, so this page holds no operators at all; what
  // is excessive is the amount of decoded data.
  int contents = b.add_stream("/Filter /FlateDecode", deflate(std::string(80u << 20, ' ')));
  int pages = b.reserve();
  int page = b.add("<< /Type /Page /Parent " + std::to_string(pages) + " 0 R /MediaBox [0 0 612 792] /Contents " +
                   std::to_string(contents) + " 0 R /Resources << /Font << /F1 " + std::to_string(font) + " 0 R >> >> >>");
  b.set(pages, "<< /Type /Pages /Kids [" + std::to_string(page) + " 0 R] /Count 1 >>");
  int catalog = b.add("<< /Type /Catalog /Pages " + std::to_string(pages) + " 0 R >>");
  auto text = extract_pdf_text(as_bytes(b.build(catalog)));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().kind, FailureKind::Limit);
}

TEST(PdfDocument, OutputAndOperationLimits) {
  // The text comes to 8,000 letters from 2,004 operators (BT, Tf, Td, 2,000 Tj and ET). That is
  // well past 1,000 output bytes and 100 operations, and each Limits object below lowers only one
  // of the two.
  std::string content = "BT /F1 12 Tf 72 700 Td";
  for (int i = 0; i < 2000; ++i) content += " (word) Tj";
  content += " ET";
  std::string pdf = helvetica_page(content);
  Limits small_output;
  small_output.max_output_bytes = 1000;
  EXPECT_EQ(extract_pdf_text(as_bytes(pdf), small_output).error().kind, FailureKind::Limit);
  Limits few_operations;
  few_operations.max_operations = 100;
  EXPECT_EQ(extract_pdf_text(as_bytes(pdf), few_operations).error().kind, FailureKind::Limit);
}

TEST(PdfDocument, DeepFormNestingIsBounded) {
  // A chain of 200 forms, each drawing the next: followed to the depth limit only.
  PdfBuilder b;
  int font = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  std::vector<int> forms;
  // All numbers are reserved first because each form's Resources name the form after it.
  for (int i = 0; i < 200; ++i) forms.push_back(b.reserve());
  for (int i = 0; i < 200; ++i) {
    std::string next = i + 1 < 200 ? "/XObject << /N " + std::to_string(forms[static_cast<std::size_t>(i) + 1]) + " 0 R >>" : "";
    // Each form shows its "y" before it calls the next one, so the number of "y" in the output
    // equals the number of forms entered.
    std::string data = "BT /F1 1 Tf (y) Tj ET /N Do";
    // The stream object is written out by hand here, so Length must equal the size of data, which
    // is 27 bytes.
    b.set(forms[static_cast<std::size_t>(i)],
          "<< /Type /XObject /Subtype /Form /Resources << /Font << /F1 " + std::to_string(font) + " 0 R >> " + next +
              " >> /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream");
  }
  std::string pdf = one_page(b, "/N Do", "/F1 " + std::to_string(font) + " 0 R",
                             "/XObject << /N " + std::to_string(forms[0]) + " 0 R >>");
  std::string text = extract_ok(pdf);
  // Forms 0 to 31 each leave one "y", and the call made by form 31 is not followed. Reaching the
  // depth limit drops the deeper forms without failing the extraction, as extract_ok still returns
  // text.
  EXPECT_EQ(std::count(text.begin(), text.end(), 'y'), 32);
}

}  // namespace
}  // namespace sorvik::pdf_text::testing
