// The process-wide exclusion rules: the user's settings of "excludes.json" and the rules
// compiled from them, replaced as a whole and read by every exclusion test; the matcher
// (is_excluded, exclusion_key); the settings file; and the rules half of the command
// "set_excludes" (validation, saving, installing, and bringing the index in line through
// callbacks that the caller binds to the database).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"

namespace sorvik::excludes {

// The record of "excludes.json" as the user saved it (members in this order).
struct UserExcludes {
  bool hidden_system = false;  // leave out hidden entries (names beginning with ".")
  bool include_all = false;    // waive the built-in skip list where the indexer honours it
  std::vector<std::string> folders;
  std::vector<std::string> patterns;
  bool operator==(const UserExcludes&) const = default;
};

// The rules in force: the user's lists and switches as saved, plus their compiled forms.
struct ExcludeRules {
  std::vector<std::string> folders;         // as saved
  std::vector<std::string> folder_keys;     // exclusion_key of each folder, same order
  std::vector<std::string> patterns;        // as saved
  std::vector<std::string> patterns_lower;  // the pattern keys: each pattern lower-cased
  bool hidden_system = false;
  bool include_all = false;
};

// The current rules (empty rules until set). Never fails.
std::shared_ptr<const ExcludeRules> current_excludes();
// Replaces the current rules as a whole; returns the rules that were in force.
std::shared_ptr<const ExcludeRules> set_current_excludes(std::shared_ptr<const ExcludeRules> rules);

// ---- Matching ----

// NFC, every trailing "/" removed, full Unicode lower-case mapping. "/Data/" -> "/data".
std::string exclusion_key(std::string_view path);
// Full Unicode lower-case mapping without normalisation (bad UTF-8 read as U+FFFD).
std::string lower_case(std::string_view text);
// Whether a whole name matches a lower-cased pattern: '*' any run, '?' one character.
bool wildcard_match(std::string_view pattern_key, std::string_view lowered_name);
// True when path is an excluded folder or below one, or when a component of path below root
// (root's own components never) matches a pattern. Never fails.
bool is_excluded(const ExcludeRules& rules, std::string_view root, std::string_view path);

// ---- Settings ----

ExcludeRules compile_excludes(UserExcludes user);

// "excludes.json" as written: pretty-printed, two-space indentation, no final line break.
std::string serialize_user_excludes(const UserExcludes& user);
// The object form (any member order, missing members default, unknown ones ignored, a
// duplicate is an error) or the array form (at most four elements in member order).
std::optional<UserExcludes> parse_user_excludes(std::string_view json);
// "excludes.json" of the data folder, or the defaults when it is missing or unreadable.
UserExcludes load_excludes_file(const std::filesystem::path& data_dir);
// Start-up: load, compile and install the rules of the data folder.
void load_and_install_excludes(const std::filesystem::path& data_dir);

// ---- The command "set_excludes" ----

inline constexpr std::size_t MAX_EXCLUDE_ENTRIES = 200;
inline constexpr std::size_t MAX_EXCLUDE_ENTRY_BYTES = 1024;
inline constexpr std::size_t EXCLUDE_DELETE_BATCH = 5000;

struct SetExcludesArgs {
  bool hidden_system = false;
  std::optional<bool> include_all;  // none keeps the include_all in force
  std::vector<std::string> folders;
  std::vector<std::string> patterns;
};

// Entries trimmed of white space, empty ones and repeats dropped, order kept.
std::vector<std::string> normalize_entries(std::vector<std::string> entries);

// The rules before and after a change.
struct ExcludesSwap {
  std::shared_ptr<const ExcludeRules> old_rules;
  std::shared_ptr<const ExcludeRules> new_rules;
};

// Validates and normalises the arguments (the user's message on the first failing test),
// saves "excludes.json" in data_dir through "excludes.json.tmp" and a rename, and installs
// the new rules. Fails with "data dir not set" when data_dir is none; nothing changes on any
// failure.
Result<ExcludesSwap> save_and_install_excludes(const SetExcludesArgs& args,
                                               const std::optional<std::filesystem::path>& data_dir);
// The same with the data folder set up at start (EXCLUDES_DATA_DIR).
Result<ExcludesSwap> save_and_install_excludes(const SetExcludesArgs& args);

// A folder or pattern was added (stricter) or removed (looser); both can hold.
bool is_stricter(const ExcludeRules& old_rules, const ExcludeRules& new_rules);
bool is_looser(const ExcludeRules& old_rules, const ExcludeRules& new_rules);

// What bringing the index in line needs of the database.
struct IndexedFolder {
  std::int64_t id = 0;
  std::string path;
};
struct ExcludesIndexOps {
  std::function<Result<std::vector<IndexedFolder>>()> registered_folders;                   // query_folders
  std::function<Result<std::vector<std::string>>(std::int64_t folder_id)> indexed_paths;   // list_folder_paths
  std::function<Result<std::uint64_t>(std::span<const std::string> paths)> delete_paths;  // delete_document_by_path
  std::function<void(std::int64_t folder_id)> flag_for_reindex;                           // set_needs_reindex(true)
};

struct SetExcludesReply {
  std::uint64_t removed = 0;
  bool needs_reindex = false;
};

// After the swap: stricter rules delete the newly excluded indexed paths of every registered
// folder (in batches of EXCLUDE_DELETE_BATCH); looser rules flag every folder for
// re-indexing. The first database error ends it (rows removed so far stay removed).
Result<SetExcludesReply> apply_excludes_to_index(const ExcludesSwap& swap, const ExcludesIndexOps& ops);

}  // namespace sorvik::excludes
