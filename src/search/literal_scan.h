// Finding the entries whose stored folded name contains a literal by searching the name
// bytes of whole runs of entries at once (names of consecutive entries lie back to back),
// instead of one search per entry. Entries whose folded name is not their stored name with
// ASCII letters lowered are searched one by one in their folded bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "names/store.h"
#include "query/name_filter.h"
#include "search/types.h"

namespace sorvik::search {

// A literal that the stored folded name of every entry the filter accepts must contain: the
// longest plain word of the filter's only group. None when the filter guarantees none.
std::optional<std::string> required_folded_literal(const query::NameFilter& filter);

// True when the filter is one plain word matched against the stored folded name and the
// request has no other condition: a live entry found by the scan of that word then matches.
bool literal_decides(const query::SearchQuery& q, const query::NameFilter& filter,
                     const std::vector<std::string>& path_terms);

class LiteralScan {
 public:
  // `needle` is folded text (no ASCII capitals) and not empty.
  explicit LiteralScan(std::string needle);

  // Appends to `out`, in ascending order, every entry of [begin, end) whose stored folded
  // name contains the needle. `live_only` skips removed and unlisted entries on the way.
  void find(const NameStore& store, std::uint32_t begin, std::uint32_t end, bool live_only,
            std::vector<std::uint32_t>& out) const;

 private:
  using PositionFn = void (*)(const LiteralScan&, const char* bytes, std::size_t lo, std::size_t hi,
                              std::uint64_t* bits);

  std::string needle_;
  search::Searcher searcher_;
  // Per byte of the needle: 0x20 for an ASCII letter (matched in either case), else 0.
  std::string case_bits_;
  PositionFn positions_;

  friend struct LiteralScanKernels;
};

}  // namespace sorvik::search
