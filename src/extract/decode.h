// Decoding of plain-text files: UTF-8 with or without a byte-order mark, UTF-16 with a
// byte-order mark, and EUC-KR (code page 949), following the WHATWG Encoding Standard's
// decoders so that malformed input is replaced the same way browsers replace it.
#pragma once

#include <string>
#include <string_view>

namespace sorvik::extract {

// A decoder's output and whether any malformed sequence was met on the way.
struct Decoded {
  std::string text;
  bool malformed = false;
};

// UTF-8 decode with each maximal malformed subpart replaced by U+FFFD.
Decoded decode_utf8(std::string_view bytes);

// UTF-16 (little- or big-endian) decode; unpaired surrogates and a trailing odd byte become U+FFFD.
Decoded decode_utf16(std::string_view bytes, bool big_endian);

// EUC-KR as the WHATWG standard defines it (the full code page 949 index).
Decoded decode_euc_kr(std::string_view bytes);

// The WHATWG "decode" algorithm with byte-order-mark sniffing: EF BB BF selects UTF-8,
// FF FE UTF-16LE and FE FF UTF-16BE (the mark itself dropped); otherwise the fallback
// encoding decodes the whole input.
enum class Fallback { Utf8, EucKr };
Decoded decode_with_bom_sniffing(std::string_view bytes, Fallback fallback);

// The text of a plain-text file (TXT, Markdown, CSV): a UTF-8 mark wins, then valid UTF-8,
// then EUC-KR without error (UTF-16 when a mark says so), else UTF-8 with replacements.
std::string decode_plain_text(std::string_view bytes);

}  // namespace sorvik::extract
