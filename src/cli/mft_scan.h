// The elevated one-shot scan: checks the listing file it was handed, reads the journal position
// and the drive's entries, and writes them as a scan listing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/scan_types.h"
#include "volumes/scan_listing.h"

namespace sorvik::cli {

// Where the scan mode gets its data; an empty slot gives nothing (no journal, no scan).
struct ScanSource {
  std::function<std::optional<volumes::JournalPosition>(const std::string& root)> journal_position;
  std::function<std::optional<std::vector<volumes::ScanEntry>>(const std::string& root, bool skip_hidden,
                                                              bool include_all)>
      scan_entries;
};

// "sorvik-mft-" + one or more ASCII digits + ".tsv", compared byte for byte.
bool listing_name_is_valid(std::string_view name);

// The listing's writer (one home with its reader, in volumes).
using volumes::write_scan_listing;

// The scan mode with "--mft-scan" at args[switch_at]; returns the exit code: 0 done, 1 the scan
// or the write failed, 2 bad arguments or a listing file that fails a check (left untouched).
int run_mft_scan(const std::vector<std::string>& args, std::size_t switch_at, const ScanSource& source);

}  // namespace sorvik::cli
