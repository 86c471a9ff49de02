// The change-journal reader and the scan-listing reader on any bytes. The first byte chooses:
// 0 journal records, 1 the journal's $Max value, 2 a listing from text, 3 a listing read from a
// file descriptor (through the 8 KiB line buffer).
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "volumes/scan_listing.h"
#include "volumes/usn_records.h"

namespace {

using namespace sorvik;

void journal_records(std::span<const std::uint8_t> bytes) {
  const auto page = volumes::usn::parse_usn_records(bytes);
  if (page.consumed > bytes.size()) fuzz::broken("consumed past the end");
  for (const auto& r : page.records) (void)volumes::usn::classify_usn_record(r.reason, r.attributes);
}

void listing_from_fd(std::span<const std::uint8_t> bytes) {
  static fuzz::MemoryFile file;
  file.set(bytes);
  volumes::FdLineReader reader(file.fd());
  (void)volumes::parse_scan_listing(reader.source());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  switch (in.byte() % 4) {
    case 0:
      journal_records(in.rest());
      break;
    case 1:
      (void)volumes::usn::parse_journal_max(in.rest());
      break;
    case 2:
      (void)volumes::parse_scan_listing(in.rest_text());
      break;
    default:
      listing_from_fd(in.rest());
      break;
  }
  return 0;
}
