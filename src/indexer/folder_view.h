// The records of registered folders as the page sees them: `FolderView` (also the element of
// "folders-snapshot.json") and `IndexReport` (the reply of "add_folder" and of re-indexing),
// with their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace sorvik {

struct FolderView {
  std::int64_t id = 0;
  std::string path;
  std::int64_t added_at = 0;
  bool is_network = false;
  bool needs_reindex = false;
  // What the user must know about a local folder now: "" (nothing), "missing" (its path is no
  // folder now: deleted, renamed or its disk away) or "unwatched" (its changes cannot be
  // followed, so it is marked for re-indexing). Sent as "state" only when not empty.
  std::string state;
  bool operator==(const FolderView&) const = default;
};

nlohmann::ordered_json folder_view_json(const FolderView& f);
// A snapshot text: one JSON array of records (objects with the five fields, or arrays of the
// five values in field order), white space allowed around it. nullopt on any fault.
std::optional<std::vector<FolderView>> parse_folder_snapshot(std::string_view text);

struct IndexReport {
  std::int64_t folder_id = 0;
  std::uint64_t scanned = 0;
  std::uint64_t indexed = 0;
  std::uint64_t skipped = 0;
  std::uint64_t errors = 0;
  bool is_network = false;
  bool watching = false;
};
nlohmann::ordered_json index_report_json(const IndexReport& r);

}  // namespace sorvik
