// ToUnicode maps: the bfchar and bfrange blocks of a font's ToUnicode CMap, code to text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pdf_text/core.h"

namespace sorvik::pdf_text {

using ToUnicodeMap = std::unordered_map<std::uint32_t, std::string>;

// The map of a ToUnicode stream's decoded bytes; aborts on malformed blocks.
ToUnicodeMap parse_to_unicode(std::string_view bytes);
// The ToUnicode entry of a font dictionary: absent or a name gives no map.
std::optional<ToUnicodeMap> read_to_unicode(Doc& doc, Obj font_dict);

}  // namespace sorvik::pdf_text
