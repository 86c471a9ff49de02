// The office readers (DOCX, HWPX, PPTX, XLSX), references, member order and limits, on
// archives written by the test ZIP builder (and on documents written by an office suite).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "extract/extract.h"
#include "extract/office.h"
#include "extract/xml_reader.h"
#include "support/testing.h"
#include "zip_builder.h"

namespace sorvik::extract {
namespace {

using sorvik::testing::build_zip;
using sorvik::testing::TempDir;
using sorvik::testing::write_file;
using sorvik::testing::ZipMember;

class Office : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const std::vector<ZipMember>& members) {
    write_file(dir_ / name, build_zip(members));
    return dir_ / name;
  }
  TempDir dir_;
};

std::string docx_body(const std::string& inner) {
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
         inner + "</w:body></w:document>";
}

TEST_F(Office, DocxParagraphsRunsBreaksAndReferences) {
  struct Case {
    const char* inner;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"<w:p><w:r><w:t>A</w:t></w:r></w:p><w:p><w:r><w:t>B</w:t></w:r></w:p>", "A\nB\n"},
      {"<w:p><w:r><w:t>Hel</w:t></w:r><w:r><w:t xml:space=\"preserve\">lo </w:t></w:r></w:p>", "Hello \n"},
      {"<w:p><w:r><w:t>a</w:t><w:br/><w:t>b</w:t><w:cr/></w:r></w:p>", "a\nb\n\n"},
      {"<w:p><w:r><w:t>&amp;&#x41;&#65;&#X41;&#0;&nbsp;&lt;</w:t></w:r></w:p>", "&AA<\n"},
      {"<w:p>\n  <w:r><w:instrText>PAGE</w:instrText><w:tab/><w:delText>gone</w:delText></w:r>\n</w:p>", "\n"},
      {"<w:p><w:r><w:t><![CDATA[cdata]]>x</w:t></w:r></w:p>", "x\n"},
      {"<w:p><w:r><w:t>\xED\x95\x9C\xEA\xB8\x80</w:t></w:r></w:p>", "\xED\x95\x9C\xEA\xB8\x80\n"},
  };
  for (const auto& c : cases) {
    const auto path = write("d.docx", {{"word/document.xml", docx_body(c.inner)}});
    auto text = extract_text(path);
    ASSERT_TRUE(text && *text) << c.inner;
    EXPECT_EQ(**text, c.text) << c.inner;
  }
}

TEST_F(Office, ReadersStopWhenTheirParserIsGivenUp) {
  // Every reader looks at its thread's stop request at its loop heads: a given-up parser ends
  // its own work instead of running on.
  const auto docx = write("a.docx", {{"word/document.xml", docx_body("<w:p><w:r><w:t>A</w:t></w:r></w:p>")}});
  const auto xlsx = write("a.xlsx", {{"xl/worksheets/sheet1.xml", "<worksheet><sheetData/></worksheet>"}});
  write_file(dir_ / "a.txt", "text");
  std::atomic<bool> stop{true};
  for (const auto& path : {docx, xlsx, dir_ / "a.txt"}) {
    StopScope scope(&stop);
    EXPECT_THROW(extract_text(path), ExtractStopped) << path;
  }
  StopScope scope(nullptr);
  EXPECT_EQ(**extract_text(docx), "A\n");
}

TEST_F(Office, DocxErrorsAndSkippedMainPart) {
  write_file(dir_ / "plain.docx", "not a zip archive");
  auto not_zip = extract_docx(dir_ / "plain.docx");
  ASSERT_FALSE(not_zip);
  EXPECT_EQ(not_zip.error().kind(), AppError::Kind::Zip);
  EXPECT_TRUE(not_zip.error().text().starts_with("zip: "));

  auto missing = extract_docx(dir_ / "missing.docx");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), AppError::Kind::Io);

  auto mismatched = extract_docx(write("m.docx", {{"word/document.xml", docx_body("<w:p><w:t>x</w:p></w:t>")}}));
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().kind(), AppError::Kind::Xml);
  EXPECT_TRUE(mismatched.error().text().starts_with("xml: "));

  // Each of these leaves the document without a readable main part: the empty text.
  const std::string body = docx_body("<w:p><w:t>secret</w:t></w:p>");
  const std::vector<std::vector<ZipMember>> empty_cases = {
      {{"word/other.xml", body}},
      {{"Word/Document.xml", body}},
      {{"word/document.xml", body, true, std::nullopt, std::nullopt, /*encrypted_flag=*/true}},
      {{"word/document.xml", body, true, std::nullopt, /*method=*/std::uint16_t{9}}},
      {{"word/document.xml", body, true, /*declared_size=*/std::uint32_t{70'000'000}}},
  };
  for (std::size_t i = 0; i < empty_cases.size(); ++i) {
    auto text = extract_docx(write("e.docx", empty_cases[i]));
    ASSERT_TRUE(text) << i << ": " << text.error().text();
    EXPECT_EQ(*text, "") << i;
  }
}

TEST_F(Office, InflationIsCutAtTheMemberLimit) {
  // A member that claims 100 bytes but inflates to 80 MiB: reading stops after the limit + 1
  // bytes and the member counts as absent.
  std::string bomb = docx_body("<w:p><w:t>x</w:t></w:p>");
  bomb.append(ARCHIVE_ENTRY_LIMIT + 1024, ' ');
  std::vector<ZipMember> members;
  members.emplace_back("word/document.xml", std::move(bomb), true, std::uint32_t{100});
  const auto path = write("bomb.docx", members);
  auto text = extract_docx(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "");

  auto archive = ZipArchive::open(path);
  ASSERT_TRUE(archive);
  std::uint64_t budget = 1000;
  EXPECT_FALSE(read_entry_text(*archive, "word/document.xml", budget));
  EXPECT_EQ(budget, 1000u);  // a member that is not given back uses no budget
}

// LZMA data in a ZIP member: version, size of the properties, properties with the dictionary size.
std::string lzma_member_data(std::uint32_t dictionary) {
  std::string d("\x09\x14\x05\x00\x5d", 5);
  sorvik::testing::put32(d, dictionary);
  return d + std::string(64, '\0');
}

TEST_F(Office, DecoderMemoryIsBoundedBeforeAnyMemberIsRead) {
  struct Case {
    std::string data;
    std::uint16_t method;
    const char* refusal;  // null: the archive opens
  };
  const Case cases[] = {
      {lzma_member_data(0xC0000000u), 14, "dictionary"},
      {lzma_member_data(ZipArchive::MAX_DICTIONARY + 1), 14, "dictionary"},
      {lzma_member_data(ZipArchive::MAX_DICTIONARY), 14, nullptr},
      {lzma_member_data(1u << 20), 14, nullptr},
      {"\xFD" "7zXZ" + std::string(64, '\0'), 95, "XZ"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::vector<ZipMember> members;
    members.emplace_back("docProps/app.xml", "<a/>");
    members.emplace_back("word/document.xml", cases[i].data, false, std::uint32_t{100}, cases[i].method);
    auto archive = ZipArchive::open(write("m.docx", members));
    if (cases[i].refusal == nullptr) {
      EXPECT_TRUE(archive) << i << ": " << archive.error().text();
      continue;
    }
    ASSERT_FALSE(archive) << i;
    EXPECT_EQ(archive.error().kind(), AppError::Kind::Zip) << i;
    EXPECT_NE(archive.error().text().find(cases[i].refusal), std::string::npos) << i << ": " << archive.error().text();
  }
  // Found by fuzzing: 204 bytes whose LZMA member asked for a 3 GB dictionary.
  auto found = ZipArchive::open(std::filesystem::path(SORVIK_FIXTURES) / "extract" / "lzma-huge-dictionary.docx");
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().text().find("dictionary"), std::string::npos) << found.error().text();
}

TEST_F(Office, BudgetIsSpentInReadingOrder) {
  // Sections of 50, 50, 50 and 10 bytes under a budget of 128: after two sections 28 bytes are
  // left, too little for the third but enough for the fourth.
  const auto path = write("b.hwpx", {{"Contents/section0.xml", std::string(50, 'a')},
                                     {"Contents/section1.xml", std::string(50, 'b')},
                                     {"Contents/section2.xml", std::string(50, 'c')},
                                     {"Contents/section3.xml", std::string(10, 'd')}});
  auto archive = ZipArchive::open(path);
  ASSERT_TRUE(archive);
  std::uint64_t budget = 128;
  std::string got;
  for (const auto& name : hwpx_sections(*archive)) {
    if (auto part = read_entry_text(*archive, name, budget)) got += part->substr(0, 1);
  }
  EXPECT_EQ(got, "abd");
  EXPECT_EQ(budget, 18u);
}

TEST(PushReference, ResolvesScalarsAndPredefinedEntitiesOnly) {
  struct Case {
    const char* name;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"lt", "<"},      {"gt", ">"},       {"amp", "&"},     {"apos", "'"},       {"quot", "\""},
      {"#65", "A"},     {"#x41", "A"},     {"#xac00", "\xEA\xB0\x80"},             {"#X41", ""},
      {"#0", ""},       {"#xD800", ""},    {"#x110000", ""}, {"#4294967296", ""}, {"#+65", ""},
      {"#-65", ""},     {"#", ""},         {"#x", ""},       {"nbsp", ""},        {"AMP", ""},
  };
  for (const auto& c : cases) {
    std::string out = "[";
    push_reference(out, c.name);
    EXPECT_EQ(out, std::string("[") + c.text) << c.name;
  }
}

std::string hwpx_section(const std::string& inner) {
  return R"(<?xml version="1.0"?><hs:sec xmlns:hs="s" xmlns:hp="p">)" + inner + "</hs:sec>";
}

TEST_F(Office, HwpxSectionsInByteOrderWithParagraphsAndBreaks) {
  auto two = extract_text(write("a.hwpx", {{"Contents/section0.xml",
                                            hwpx_section("<hp:p><hp:run><hp:t>A</hp:t></hp:run></hp:p>"
                                                         "<hp:p><hp:run><hp:t>B<hp:lineBreak/>C<hp:tab/>D</hp:t>"
                                                         "</hp:run></hp:p>")}}));
  ASSERT_TRUE(two && *two);
  EXPECT_EQ(**two, "A\nB\nCD\n\n");

  std::vector<ZipMember> sections;
  for (int i = 0; i < 12; ++i) {
    sections.push_back({"Contents/section" + std::to_string(i) + ".xml",
                        hwpx_section("<hp:p><hp:t>" + std::to_string(i) + "</hp:t></hp:p>")});
  }
  sections.push_back({"Contents/header.xml", hwpx_section("<hp:p><hp:t>header</hp:t></hp:p>")});
  auto twelve = extract_hwpx(write("b.hwpx", sections));
  ASSERT_TRUE(twelve);
  EXPECT_EQ(*twelve, "0\n\n1\n\n10\n\n11\n\n2\n\n3\n\n4\n\n5\n\n6\n\n7\n\n8\n\n9\n\n");
}

TEST_F(Office, HwpxMalformedSectionFailsTheDocument) {
  auto r = extract_hwpx(write("c.hwpx", {{"Contents/section0.xml", hwpx_section("<hp:p><hp:t>ok</hp:t></hp:p>")},
                                         {"Contents/section1.xml", hwpx_section("<hp:p><hp:t>x</hp:p>")}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Xml);
}

TEST(SlideNumber, Keys) {
  EXPECT_EQ(slide_number("ppt/slides/slide10.xml"), 10u);
  EXPECT_EQ(slide_number("ppt/slides/slide+3.xml"), 3u);
  EXPECT_EQ(slide_number("ppt/slides/slideX.xml"), 0u);
  EXPECT_EQ(slide_number("ppt/slides/slide.xml"), 0u);
  EXPECT_EQ(slide_number("ppt/slides/slide++3.xml"), 0u);
  EXPECT_EQ(slide_number("ppt/slides/slide4294967296.xml"), 0u);
  EXPECT_EQ(slide_number("ppt/slides/slide4294967295.xml"), 4294967295u);
}

std::string slide(const std::string& runs) {
  return R"(<p:sld xmlns:p="p" xmlns:a="a"><p:cSld><p:spTree><p:sp><p:txBody><a:p>)" + runs +
         "</a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

TEST_F(Office, PptxSlidesByNumberRunsOnLinesAndBrokenSlidesKeepTheirStart) {
  auto r = extract_pptx(write("p.pptx", {{"ppt/slides/slide10.xml", slide("<a:r><a:t>ten</a:t></a:r>")},
                                         {"ppt/slides/slide2.xml", slide("<a:r><a:t>two</a:t></a:r>")},
                                         {"ppt/slides/slide1.xml",
                                          slide("<a:r><a:t>Hello </a:t></a:r><a:br/><a:r><a:t>World</a:t></a:r>")},
                                         {"ppt/slides/slideX.xml", slide("<a:r><a:t>x</a:t></a:r>")},
                                         {"ppt/slides/_rels/slide1.xml.rels", "<Relationships/>"},
                                         {"ppt/notesSlides/notesSlide1.xml", slide("<a:r><a:t>notes</a:t></a:r>")}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "x\nHello \nWorld\ntwo\nten\n");

  auto broken = extract_pptx(write("q.pptx", {{"ppt/slides/slide1.xml", "<p:sld><a:t>before</a:t><a:t>cut</b:t>"},
                                              {"ppt/slides/slide2.xml", slide("<a:r><a:t>next</a:t></a:r>")}}));
  ASSERT_TRUE(broken);
  EXPECT_EQ(*broken, "before\ncutnext\n");
}

TEST_F(Office, XlsxSharedStringsThenSheetValuesInArchiveOrder) {
  const std::string shared = R"(<sst xmlns="m" count="2"><si><t>Name</t></si><si><r><t>A</t></r><r><t>ge</t></r></si></sst>)";
  const std::string sheet1 =
      R"(<worksheet xmlns="m"><sheetData><row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1"><v>42</v></c>)"
      R"(<c r="C1" t="inlineStr"><is><t>x</t></is></c></row></sheetData></worksheet>)";
  const std::string sheet2 =
      R"(<worksheet><sheetData><row><c t="b"><v>1</v></c><c t="str"><f>A1&amp;"!"</f><v>Name!</v></c>)"
      R"(<c t="s"><v>99</v></c><c/></row><row r="2"></row></sheetData></worksheet>)";
  auto r = extract_xlsx(write("w.xlsx", {{"xl/worksheets/sheet2.xml", sheet2},
                                         {"xl/sharedStrings.xml", shared},
                                         {"xl/workbook.xml", "<workbook><sheets/></workbook>"},
                                         {"xl/worksheets/sheet1.xml", sheet1}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "Name A ge 1 Name! \n\n42 x \n");

  auto no_shared = extract_xlsx(write("n.xlsx", {{"xl/worksheets/sheet1.xml", sheet1}}));
  ASSERT_TRUE(no_shared);
  EXPECT_EQ(*no_shared, "42 x \n");
}

TEST(XmlReader, DeepNestingIsRefusedWithoutRecursion) {
  std::string deep;
  for (int i = 0; i < 1'000'000; ++i) deep += "<a>";
  XmlReader xml(deep);
  XmlEvent ev;
  while ((ev = xml.next()) == XmlEvent::Start) {
  }
  EXPECT_EQ(ev, XmlEvent::Error);
  EXPECT_NE(xml.error().find("nested"), std::string::npos);
}

TEST_F(Office, DocumentTypeEntitiesAreNeverExpanded) {
  const std::string doc =
      R"(<?xml version="1.0"?><!DOCTYPE w:document [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;">]>)"
      R"(<w:document><w:body><w:p><w:t>x&b;y</w:t></w:p></w:body></w:document>)";
  auto r = extract_docx(write("e.docx", {{"word/document.xml", doc}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "xy\n");
}

// Documents saved by an office suite (see tests/fixtures/extract/make_fixtures.sh).
TEST(OfficeFixtures, SuiteWrittenDocuments) {
  const std::filesystem::path dir = std::filesystem::path(SORVIK_FIXTURES) / "extract";
  struct Case {
    const char* file;
    std::vector<const char*> words;
  };
  const std::vector<Case> cases = {
      {"writer.docx", {"Quarterly report", "\xEB\xB6\x84\xEA\xB8\xB0 \xEB\xB3\xB4\xEA\xB3\xA0\xEC\x84\x9C", "R&D"}},
      {"calc.xlsx", {"Region", "\xEC\x84\x9C\xEC\x9A\xB8", "1234.5"}},
      {"impress.pptx", {"First slide", "\xEB\x91\x90 \xEB\xB2\x88\xEC\xA7\xB8"}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(std::filesystem::exists(dir / c.file)) << "fixture missing: " << c.file;
    auto text = extract_text(dir / c.file);
    ASSERT_TRUE(text && *text) << c.file;
    for (const char* w : c.words) EXPECT_NE((*text)->find(w), std::string::npos) << c.file << ": " << w << "\n" << **text;
  }
}

TEST(OfficeFixtures, CompressionMethodsBeyondDeflate) {
  const std::filesystem::path dir = std::filesystem::path(SORVIK_FIXTURES) / "extract";
  for (const char* method : {"bzip2", "lzma", "zstd"}) {
    auto text = extract_docx(dir / (std::string("method-") + method + ".docx"));
    ASSERT_TRUE(text) << method << ": " << text.error().text();
    EXPECT_EQ(*text, std::string("packed with ") + method + "\n");
  }
}

}  // namespace
}  // namespace sorvik::extract
