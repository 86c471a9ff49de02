// Text of ZIP-packaged office documents: DOCX, HWPX, PPTX and XLSX. Only the members that
// carry text are read, each under a per-member ceiling and all of one document under a
// shared byte budget; references are resolved with push_reference and nothing else is
// expanded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "extract/zip_reader.h"

namespace sorvik::extract {

// Text-carrying XML read for one document, all members together.
inline constexpr std::uint64_t ARCHIVE_TEXT_BUDGET = 134'217'728;  // 128 MiB
// Ceiling of one member.
inline constexpr std::uint64_t ARCHIVE_ENTRY_LIMIT = 67'108'864;  // 64 MiB

// One member as text (malformed UTF-8 replaced by U+FFFD), or none when it is missing, cannot
// be opened or read, or is larger than the smaller of ARCHIVE_ENTRY_LIMIT and the budget left.
// Only a member given back is charged to the budget.
std::optional<std::string> read_entry_text(ZipArchive& archive, std::string_view name, std::uint64_t& budget);

// Appends the text of one entity or character reference (the name between '&' and ';'):
// decimal "#65" and hexadecimal "#x41" scalar values other than 0, and the five predefined
// entities. Anything else appends nothing.
void push_reference(std::string& out, std::string_view name);

// The sort key of a slide member: the number in "ppt/slides/slide{N}.xml" (an optional '+'
// allowed), 0 when there is none or it does not fit in 32 bits.
std::uint32_t slide_number(std::string_view name);

// Member names that qualify for each format, in archive order.
std::vector<std::string> hwpx_sections(const ZipArchive& archive);
std::vector<std::string> pptx_slides(const ZipArchive& archive);
std::vector<std::string> xlsx_sheets(const ZipArchive& archive);

// Each gives the document's text; Io when the file cannot be opened, Zip when it is not a
// readable archive, Xml for a malformed main part (DOCX) or section (HWPX).
Result<std::string> extract_docx(const std::filesystem::path& path);
Result<std::string> extract_hwpx(const std::filesystem::path& path);
Result<std::string> extract_pptx(const std::filesystem::path& path);
Result<std::string> extract_xlsx(const std::filesystem::path& path);

}  // namespace sorvik::extract
