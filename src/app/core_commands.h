// Bodies of the commands the dispatcher answers itself: the UI language, the folder list shown
// at start, the exclusion settings, folder registration and the indexing job slots.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/context.h"
#include "app/errors.h"

namespace sorvik {

// One registered folder as the page sees it; also the element of "folders-snapshot.json".
struct FolderView {
  std::int64_t id = 0;
  std::string path;
  std::int64_t added_at = 0;
  bool is_network = false;
  bool needs_reindex = false;
  bool operator==(const FolderView&) const = default;
};

inline nlohmann::ordered_json folder_view_json(const FolderView& f) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = f.id;
  j["path"] = f.path;
  j["added_at"] = f.added_at;
  j["is_network"] = f.is_network;
  j["needs_reindex"] = f.needs_reindex;
  return j;
}
// A snapshot text: one JSON array of records (objects with the five fields, or arrays of the
// five values in field order), white space allowed around it. nullopt on any fault.
std::optional<std::vector<FolderView>> parse_folder_snapshot(std::string_view text);

// Reply of "add_folder" (and of reindexing).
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

// "set_language": "lang" when given, else "en"/"ko" by the flag; stores the language, asks
// the shell to rebuild its texts when it changed, and writes the "lang" file. Never fails.
void set_language(const AppContext& ctx, bool en, const std::optional<std::string>& lang);

// "get_excludes": the exclusion settings as saved (not their compiled keys).
nlohmann::ordered_json get_excludes();

// "list_folders_cached": the snapshot's folders, or an empty list on any fault.
std::vector<FolderView> list_folders_cached(const AppContext& ctx);

// "is_indexing": the folder id of the running indexing job, or none.
std::optional<std::int64_t> is_indexing();
// "cancel_indexing": asks the running job to stop at its next check.
void cancel_indexing();

// "add_folder": registers the folder and starts its first indexing job, replying before the
// job does any work. One indexing or verification job at a time.
Result<IndexReport> add_folder(const AppContext& ctx, const std::shared_ptr<AppState>& state,
                               const std::string& path);

}  // namespace sorvik
