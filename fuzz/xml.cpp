// The XML pull reader on any text: every event read to the end, attributes looked up, and the
// reader's promises checked (it ends, and repeats its last event after Eof or Error).
#include <cstdint>
#include <string_view>

#include "extract/xml_reader.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using sorvik::extract::XmlEvent;
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  sorvik::extract::XmlReader reader(doc);
  // Every event but Eof takes at least one byte.
  for (std::size_t events = 0;; ++events) {
    if (events > size + 1) sorvik::fuzz::broken("more events than bytes");
    const XmlEvent e = reader.next();
    if (e == XmlEvent::Start || e == XmlEvent::Empty) {
      (void)reader.attribute("w:val");
      (void)reader.attribute("id");
    }
    if (e == XmlEvent::Eof || e == XmlEvent::Error) {
      if (reader.next() != e) sorvik::fuzz::broken("the final event changed");
      break;
    }
  }
  return 0;
}
