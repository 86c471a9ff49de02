// The office readers: member selection and order, the byte budget, and one streaming pass of
// the XML pull reader per member with the few flags each format needs.
#include "extract/office.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "extract/decode.h"
#include "extract/extract.h"
#include "extract/xml_reader.h"
#include "text/utf8.h"

namespace sorvik::extract {

namespace {

using text::append_utf8;
using text::kReplacement;

// The length test keeps prefix and suffix from sharing characters. Nothing is required between
// them, so "Contents/section.xml" qualifies.
bool qualifies(std::string_view name, std::string_view prefix, std::string_view suffix) {
  return name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix);
}

// Names come back in archive order, and members without a usable name are passed over.
std::vector<std::string> members_matching(const ZipArchive& archive, std::string_view prefix, std::string_view suffix) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < archive.member_count(); ++i) {
    const auto& name = archive.member(i).name;
    if (name && qualifies(*name, prefix, suffix)) out.push_back(*name);
  }
  return out;
}


// Digits in the given base only; no sign, no other character, at least one digit, and the
// value within 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view digits, unsigned base) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    unsigned d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * base + d;
    // Checked after every digit, so value never exceeds 32 bits before the next multiplication and
    // the 64-bit sum cannot overflow. "4294967295" passes and "4294967296" does not.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

Result<ZipArchive> open_document(const std::filesystem::path& path) { return ZipArchive::open(path); }

}  // namespace

// The caller passes the same budget for every member of a document, and each successful read
// lowers it by the unpacked size. A member that is missing, too large or unreadable gives none and
// costs nothing: with 10 bytes left, one of 12 is skipped and a later one of 5 is still read.
std::optional<std::string> read_entry_text(ZipArchive& archive, std::string_view name, std::uint64_t& budget) {
  const std::uint64_t limit = std::min(budget, ARCHIVE_ENTRY_LIMIT);
  const auto index = archive.find(name);
  if (!index) return std::nullopt;
  const auto& declared = archive.member(*index).declared_size;
  // Turns away a member that admits to being too large before anything is unpacked. The declared
  // size can be absent or wrong, so the read itself is limited as well.
  if (declared && *declared > limit) return std::nullopt;
  auto data = archive.read(*index, limit);
  if (!data || data->size() > limit) return std::nullopt;
  budget -= data->size();
  // Malformed bytes become U+FFFD, so the XML reader is always given valid UTF-8.
  return decode_utf8(*data).text;
}

// Takes the name without '&' and ';': "#x41" and "#65" both add "A". An unknown name or a
// malformed number adds nothing and is not an error.
void push_reference(std::string& out, std::string_view name) {
  if (name.starts_with('#')) {
    const std::string_view rest = name.substr(1);
    const auto value = rest.starts_with('x') ? parse_u32(rest.substr(1), 16) : parse_u32(rest, 10);
    if (value) {
      const std::uint32_t cp = *value;
      // Zero, surrogates and values above 0x10FFFF are dropped, because they have no valid place
      // in UTF-8 text.
      if (cp != 0 && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF)) append_utf8(out, cp);
      return;
    }
  }
  if (name == "lt") {
    out.push_back('<');
  } else if (name == "gt") {
    out.push_back('>');
  } else if (name == "amp") {
    out.push_back('&');
  } else if (name == "apos") {
    out.push_back('\'');
  } else if (name == "quot") {
    out.push_back('"');
  }
}

// "ppt/slides/slide12.xml" gives 12. A name whose middle part is not a number gives 0 and so sorts
// before the numbered slides.
std::uint32_t slide_number(std::string_view name) {
  constexpr std::string_view prefix = "ppt/slides/slide";
  constexpr std::string_view suffix = ".xml";
  if (!qualifies(name, prefix, suffix)) return 0;
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // One leading plus sign is tolerated; parse_u32 itself accepts digits only.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  return parse_u32(digits, 10).value_or(0);
}

// The order is that of the archive; extract_hwpx sorts the names itself.
std::vector<std::string> hwpx_sections(const ZipArchive& archive) {
  return members_matching(archive, "Contents/section", ".xml");
}
std::vector<std::string> pptx_slides(const ZipArchive& archive) {
  return members_matching(archive, "ppt/slides/slide", ".xml");
}
std::vector<std::string> xlsx_sheets(const ZipArchive& archive) {
  return members_matching(archive, "xl/worksheets/sheet", ".xml");
}

namespace {

// What one kind of XML part marks as text: the elements whose character data is text, what
// follows each of them, the end tag of a paragraph and the empty elements that break a line.
struct TextMarkup {
  // Names are compared whole, prefix included, so a part that binds another prefix to the same
  // namespace does not match.
  std::vector<std::string_view> text;
  char after_text = 0;  // 0: nothing
  // Empty means that no end tag adds a line break.
  std::string_view paragraph_end;
  std::vector<std::string_view> breaks;
};

bool is_one_of(std::string_view name, const std::vector<std::string_view>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Appends the text of one part. Returns false where the XML breaks off, with the text read so
// far kept and the reader's error in *error when asked for.
bool append_marked_text(std::string_view part, const TextMarkup& m, std::string& out, std::string* error) {
  // A flag and not a depth count: the first end tag of a text element switches it off, whatever is
  // still open around it.
  bool in_text = false;
  XmlReader xml(part);
  for (;;) {
    // Checked once per XML event, so a long part can be abandoned midway; the exception leaves
    // this function and the reader that called it.
    throw_if_stopped();
    switch (xml.next()) {
      case XmlEvent::Start:
        if (is_one_of(xml.name(), m.text)) in_text = true;
        break;
      case XmlEvent::End:
        if (is_one_of(xml.name(), m.text)) {
          // Added at the end tag only, so an empty text element, which arrives as Empty, leaves no
          // separator.
          if (m.after_text) out.push_back(m.after_text);
          in_text = false;
        }
        if (!m.paragraph_end.empty() && xml.name() == m.paragraph_end) out.push_back('\n');
        break;
      case XmlEvent::Empty:
        if (is_one_of(xml.name(), m.breaks)) out.push_back('\n');
        break;
      case XmlEvent::Text:
        // Character data outside text elements, such as indentation between tags, is left out.
        if (in_text) out.append(xml.text());
        break;
      case XmlEvent::Reference:
        if (in_text) push_reference(out, xml.name());
        break;
      case XmlEvent::Eof:
        return true;
      case XmlEvent::Error:
        if (error) *error = xml.error();
        return false;
      default:
        break;
    }
  }
}

// Nothing follows a text element here, because one word may be split over several runs: "Hel" and
// "lo" must join to "Hello". The line break comes from the end of the paragraph.
const TextMarkup kDocxMarkup{{"w:t", "t"}, 0, "w:p", {"w:br", "w:cr"}};
const TextMarkup kHwpxMarkup{{"hp:t", "t"}, 0, "hp:p", {"hp:lineBreak", "hp:linebreak"}};
// Each text element ends its own line, so paragraph ends and breaks need no entry.
const TextMarkup kPptxMarkup{{"a:t"}, '\n', {}, {}};
// The space keeps neighbouring shared strings from running together.
const TextMarkup kSharedStringsMarkup{{"t"}, ' ', {}, {}};

}  // namespace

// A package whose main part is missing, too large or unreadable gives empty text. Broken XML in
// that part is an error, and the text read before it is discarded.
Result<std::string> extract_docx(const std::filesystem::path& path) {
  auto archive = open_document(path);
  if (!archive) return fail(archive.error());
  std::uint64_t budget = ARCHIVE_TEXT_BUDGET;
  const auto part = read_entry_text(*archive, "word/document.xml", budget);
  if (!part) return std::string();
  std::string out;
  // Only a first guess, as markup usually makes up most of the part; the string still grows when
  // needed.
  out.reserve(part->size() / 4);
  std::string error;
  if (!append_marked_text(*part, kDocxMarkup, out, &error)) return fail(AppError::xml(error));
  return out;
}

Result<std::string> extract_hwpx(const std::filesystem::path& path) {
  auto archive = open_document(path);
  if (!archive) return fail(archive.error());
  std::vector<std::string> names = hwpx_sections(*archive);
  std::sort(names.begin(), names.end());  // byte order: section10 before section2
  // One budget covers all sections, so large early ones can leave too little for later ones.
  std::uint64_t budget = ARCHIVE_TEXT_BUDGET;
  std::string out;
  for (const auto& name : names) {
    const auto part = read_entry_text(*archive, name, budget);
    // A section that cannot be read is skipped, but one with broken XML fails the whole document.
    if (!part) continue;
    std::string error;
    if (!append_marked_text(*part, kHwpxMarkup, out, &error)) return fail(AppError::xml(error));
    out.push_back('\n');
  }
  return out;
}

Result<std::string> extract_pptx(const std::filesystem::path& path) {
  auto archive = open_document(path);
  if (!archive) return fail(archive.error());
  std::vector<std::string> names = pptx_slides(*archive);
  // Compares by number, so slide2 comes before slide10, which byte order would reverse. The stable
  // sort keeps archive order among equal numbers, including names that all give 0.
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return slide_number(a) < slide_number(b); });
  std::uint64_t budget = ARCHIVE_TEXT_BUDGET;
  std::string out;
  for (const auto& name : names) {
    const auto part = read_entry_text(*archive, name, budget);
    if (!part) continue;
    // A slide that breaks off keeps the text read so far.
    append_marked_text(*part, kPptxMarkup, out, nullptr);
  }
  return out;
}

namespace {

// A shared-strings part that breaks off keeps the strings read so far.
void append_shared_strings(std::string_view part, std::string& out) {
  append_marked_text(part, kSharedStringsMarkup, out, nullptr);
}

// A cell of type "s" holds an index into the shared strings, not text, so its value is left out;
// extract_xlsx has already added the strings themselves. A cell with t="s" and value 5 adds
// nothing, while a plain cell with value 42 adds "42 ".
void append_sheet(std::string_view part, std::string& out) {
  bool shared_cell = false, in_inline = false, in_value = false;
  XmlReader xml(part);
  for (;;) {
    throw_if_stopped();
    const XmlEvent ev = xml.next();
    // Worked out from the flags as they stood before this event. Only Start and End change them,
    // so it is correct for the Text and Reference cases that use it.
    const bool taking = in_inline || (in_value && !shared_cell);
    switch (ev) {
      case XmlEvent::Start:
        if (xml.name() == "c") {
          // Set afresh at each cell start; a cell without the attribute compares unequal to "s"
          // and its value is taken as text.
          shared_cell = xml.attribute("t") == std::optional<std::string_view>("s");
        } else if (xml.name() == "t") {
          in_inline = true;
        } else if (xml.name() == "v") {
          in_value = true;
        }
        break;
      case XmlEvent::End:
        if (xml.name() == "t") {
          out.push_back(' ');
          in_inline = false;
        } else if (xml.name() == "v") {
          // A shared cell added no text, so it gets no separator either.
          if (!shared_cell) out.push_back(' ');
          in_value = false;
        } else if (xml.name() == "row") {
          // Each row becomes one line, with its values separated by spaces.
          out.push_back('\n');
        }
        break;
      case XmlEvent::Text:
        if (taking) out.append(xml.text());
        break;
      case XmlEvent::Reference:
        if (taking) push_reference(out, xml.name());
        break;
      case XmlEvent::Eof:
      case XmlEvent::Error:  // the sheet ends where it broke; its text so far stays
        return;
      default:
        break;
    }
  }
}

}  // namespace

Result<std::string> extract_xlsx(const std::filesystem::path& path) {
  auto archive = open_document(path);
  if (!archive) return fail(archive.error());
  std::uint64_t budget = ARCHIVE_TEXT_BUDGET;
  std::string out;
  // Read first, so the shared strings have first call on the budget. They appear once each, in
  // table order and ahead of the sheets, not at the cells that use them. A workbook without this
  // part goes straight on to its sheets.
  if (const auto shared = read_entry_text(*archive, "xl/sharedStrings.xml", budget)) append_shared_strings(*shared, out);
  // Sheets are taken in archive order, which need not be their order in the workbook.
  for (const auto& name : xlsx_sheets(*archive)) {
    const auto part = read_entry_text(*archive, name, budget);
    // A sheet that cannot be read or no longer fits the budget is left out, and the rest are still
    // tried.
    if (part) append_sheet(*part, out);
  }
  return out;
}

}  // namespace sorvik::extract
