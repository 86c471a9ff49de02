// Exclusion settings: compiling, the file "excludes.json" (strict reading in its object and
// array forms, pretty writing through a temporary file), and the rules half of the command
// "set_excludes".
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/private_files.h"
#include "core/process.h"
#include "excludes/excludes.h"
#include "paths/paths.h"
#include "text/text.h"

namespace sorvik::excludes {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Whether a pattern matches every name a file can have, or is the spelling users write for
// "every file". A name is never empty, and a pattern of wildcards alone matches exactly the
// names of at least (with a "*") or exactly (without) as many characters as it has "?": so it
// matches every name when it has a "*" and at most one "?". Stars and dots beginning and ending
// with a star ("*.*", "*.*.*") are the every-file spelling: a save of them would take almost
// every row out of the index. Any other pattern ("?", "??", "?.*", ".*", "*.") leaves names out.
bool is_match_all(std::string_view pattern) {
  std::size_t stars = 0;
  std::size_t singles = 0;
  std::size_t dots = 0;
  for (const char c : pattern) {
    if (c == '*') {
      ++stars;
    } else if (c == '?') {
      ++singles;
    } else if (c == '.') {
      ++dots;
    } else {
      return false;
    }
  }
  if (dots == 0) return stars > 0 && singles <= 1;
  // A dot was counted, so the pattern is not empty and front() and back() are valid; an empty
  // pattern has already returned false above.
  return singles == 0 && pattern.front() == '*' && pattern.back() == '*';
}

// One element that is not a string refuses the whole list, so a damaged list is not taken in part.
std::optional<std::vector<std::string>> string_list(const Json& j) {
  if (!j.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : j) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Sets the member at position index of kMembers; both forms of the file are read through here.
// False means a wrong JSON type, on which parse_user_excludes gives up the whole file.
bool read_member(const Json& value, std::size_t index, UserExcludes& u) {
  switch (index) {
    case 0:
      if (!value.is_boolean()) return false;
      u.hidden_system = value.get<bool>();
      return true;
    case 1:
      if (!value.is_boolean()) return false;
      u.include_all = value.get<bool>();
      return true;
    case 2: {
      auto list = string_list(value);
      if (!list) return false;
      u.folders = std::move(*list);
      return true;
    }
    case 3: {
      auto list = string_list(value);
      if (!list) return false;
      u.patterns = std::move(*list);
      return true;
    }
  }
  return false;
}

// The order is that of the cases in read_member and of the array form: moving a name here without
// its case would read values into the wrong member.
constexpr std::string_view kMembers[] = {"hidden_system", "include_all", "folders", "patterns"};

// Expects entries that normalize_entries has been through, so the count leaves out blanks and
// repeats. The entry limit is in bytes: of characters taking three bytes each, 341 fit (1023) and
// 342 do not (1026).
Status validate(const std::vector<std::string>& folders, const std::vector<std::string>& patterns) {
  if (folders.size() > MAX_EXCLUDE_ENTRIES || patterns.size() > MAX_EXCLUDE_ENTRIES) {
    const std::string n = std::to_string(MAX_EXCLUDE_ENTRIES);
    return fail(AppError::msg3("항목은 " + n + "개까지입니다", "Up to " + n + " entries", "最大 " + n + " 件までです"));
  }
  for (const auto& f : folders) {
    const std::string trimmed = paths::trim_trailing_separators(f);
    // A root has no parent, which is how it is told from other absolute paths.
    if (f.size() > MAX_EXCLUDE_ENTRY_BYTES || !paths::is_absolute(f) || !paths::parent_of(trimmed)) {
      const std::string en = "Excluded folders must be absolute paths (not a drive root): " + f;
      return fail(AppError::msg3("제외 폴더는 드라이브 루트가 아닌 절대 경로여야 합니다: " + f, en, en));
    }
  }
  for (const auto& p : patterns) {
    // "/" is the only path separator here; a backslash is an ordinary name character.
    if (p.size() > MAX_EXCLUDE_ENTRY_BYTES || p.find('/') != std::string::npos) {
      const std::string en = "Name patterns can't contain path separators (put folders in the list above): " + p;
      return fail(AppError::msg3("이름 패턴에는 경로 구분자를 쓸 수 없습니다 (폴더는 위 목록에): " + p, en, en));
    }
    if (is_match_all(p)) {
      const std::string en = "A pattern that matches every file isn't allowed: " + p;
      return fail(AppError::msg3("모든 파일에 맞는 패턴은 쓸 수 없습니다: " + p, en, en));
    }
  }
  return {};
}

// Compares by exact text and ignores order: from {a, b} to {b, a} nothing is new. A folder
// respelled from "/A" to "/a" does count as new, although both have the same key.
bool holds_new_entry(const std::vector<std::string>& from, const std::vector<std::string>& to) {
  const std::set<std::string> old(from.begin(), from.end());
  for (const auto& e : to) {
    if (!old.contains(e)) return true;
  }
  return false;
}

}  // namespace

ExcludeRules compile_excludes(UserExcludes user) {
  ExcludeRules r;
  // Both compiled lists are made before the saved lists are moved out of user below; the other way
  // round they would come out empty.
  for (const auto& f : user.folders) r.folder_keys.push_back(exclusion_key(f));
  for (const auto& p : user.patterns) r.patterns_lower.push_back(lower_case(p));
  r.folders = std::move(user.folders);
  r.patterns = std::move(user.patterns);
  r.hidden_system = user.hidden_system;
  r.include_all = user.include_all;
  return r;
}

std::string serialize_user_excludes(const UserExcludes& user) {
  // ordered_json keeps the members in the order they are set; the plain json type would sort them
  // by name.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["hidden_system"] = user.hidden_system;
  j["include_all"] = user.include_all;
  j["folders"] = user.folders;
  j["patterns"] = user.patterns;
  // The replace handler writes invalid UTF-8 as U+FFFD, where the default one would throw. Text
  // outside ASCII is written as it is, not as escapes.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<UserExcludes> parse_user_excludes(std::string_view text) {
  // Keys of the top-level object, to refuse a member given twice.
  std::set<std::string> seen;
  bool duplicate = false;
  Json j;
  try {
    j = Json::parse(text, [&](int depth, Json::parse_event_t event, Json& parsed) {
      // The parser itself accepts a repeated key, so repeats must be caught while parsing. Depth 1
      // is the top-level object; keys nested deeper are not compared. A repeated unknown member is
      // refused too.
      if (depth == 1 && event == Json::parse_event_t::key) {
        if (!seen.insert(parsed.get<std::string>()).second) duplicate = true;
      }
      return true;
    });
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  if (duplicate) return std::nullopt;
  UserExcludes u;
  if (j.is_object()) {
    for (std::size_t i = 0; i < std::size(kMembers); ++i) {
      const auto it = j.find(std::string(kMembers[i]));
      // A missing member keeps its default; one of the wrong type refuses the file.
      if (it != j.end() && !read_member(*it, i, u)) return std::nullopt;
    }
    return u;
  }
  if (j.is_array()) {
    if (j.size() > std::size(kMembers)) return std::nullopt;
    // A shorter array leaves the remaining members at their defaults: [true] sets hidden_system
    // alone.
    for (std::size_t i = 0; i < j.size(); ++i) {
      if (!read_member(j[i], i, u)) return std::nullopt;
    }
    return u;
  }
  return std::nullopt;
}

UserExcludes load_excludes_file(const fs::path& data_dir) {
  // fs-gate: own the exclusion settings in the data folder
  std::ifstream in(data_dir / "excludes.json", std::ios::binary);
  if (!in) return {};
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return {};
  // Text that does not parse, an empty file included, gives the defaults as a whole; no readable
  // part of it is kept.
  return parse_user_excludes(buf.str()).value_or(UserExcludes{});
}

void load_and_install_excludes(const fs::path& data_dir) {
  // Entries are compiled as the file spells them; trimming and validation belong to
  // save_and_install_excludes. The index is not touched here.
  set_current_excludes(std::make_shared<const ExcludeRules>(compile_excludes(load_excludes_file(data_dir))));
}

std::vector<std::string> normalize_entries(std::vector<std::string> entries) {
  std::vector<std::string> out;
  std::set<std::string> kept;
  for (auto& e : entries) {
    std::string t(text::trim_white_space(e));
    // The set gets a copy of t, so t can still be moved into out. The first of equal entries
    // stays: {" a ", "b", "a", ""} gives {"a", "b"}.
    if (t.empty() || !kept.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

Result<ExcludesSwap> save_and_install_excludes(const SetExcludesArgs& args, const std::optional<fs::path>& data_dir) {
  UserExcludes user;
  // Folders are compared by their text, so "/a//b/" must become "/a/b" to exclude anything.
  std::vector<std::string> folders;
  // Normalising comes before normalize_entries so that spellings of one folder, such as "/a//b/"
  // and "/a/b", end up as a single entry.
  for (const auto& f : args.folders) folders.push_back(paths::normalize(text::trim_white_space(f)));
  user.folders = normalize_entries(std::move(folders));
  user.patterns = normalize_entries(args.patterns);
  if (auto ok = validate(user.folders, user.patterns); !ok) return fail(ok.error());
  user.hidden_system = args.hidden_system;
  user.include_all = args.include_all.value_or(current_excludes()->include_all);
  // Must come before the next statement, which moves user away.
  const std::string bytes = serialize_user_excludes(user);
  auto rules = std::make_shared<const ExcludeRules>(compile_excludes(std::move(user)));
  if (!data_dir) return fail(AppError::msg("data dir not set"));
  // Saving comes before installing: when the write fails, the rules in force stay as they were and
  // still agree with the saved file.
  if (auto saved = private_files::write_private_file(*data_dir / "excludes.json", bytes); !saved)
    return fail(saved.error());
  ExcludesSwap swap;
  swap.new_rules = rules;
  // The old rules come from the exchange itself, not from an earlier read, so they are exactly the
  // ones this call replaced. new_rules was copied first because rules is moved here.
  swap.old_rules = set_current_excludes(std::move(rules));
  return swap;
}

Result<ExcludesSwap> save_and_install_excludes(const SetExcludesArgs& args) {
  return save_and_install_excludes(args, EXCLUDES_DATA_DIR.get());
}

// Only the lists are compared; a change of hidden_system or include_all alone is neither stricter
// nor looser. Replacing "*.tmp" by "*.bak" is both.
bool is_stricter(const ExcludeRules& old_rules, const ExcludeRules& new_rules) {
  return holds_new_entry(old_rules.folders, new_rules.folders) || holds_new_entry(old_rules.patterns, new_rules.patterns);
}

bool is_looser(const ExcludeRules& old_rules, const ExcludeRules& new_rules) {
  return holds_new_entry(new_rules.folders, old_rules.folders) || holds_new_entry(new_rules.patterns, old_rules.patterns);
}

// Both rule sets in swap must be non-null, as save_and_install_excludes returns them. The folders
// are queried even when neither list changed, so a database error can come back then too.
Result<SetExcludesReply> apply_excludes_to_index(const ExcludesSwap& swap, const ExcludesIndexOps& ops) {
  auto folders = ops.registered_folders();
  if (!folders) return fail(folders.error());
  SetExcludesReply reply;
  if (is_stricter(*swap.old_rules, *swap.new_rules)) {
    for (const auto& folder : *folders) {
      auto listed = ops.indexed_paths(folder.id);
      if (!listed) return fail(listed.error());
      std::vector<std::string> excluded;
      for (auto& p : *listed) {
        // The registered folder is the root of the test, so patterns do not apply to its own name
        // or its parents. The path is moved only after the test has read it.
        if (is_excluded(*swap.new_rules, folder.path, p)) excluded.push_back(std::move(p));
      }
      for (std::size_t i = 0; i < excluded.size(); i += EXCLUDE_DELETE_BATCH) {
        // The last batch takes what is left: 12000 paths go as 5000, 5000 and 2000. With none
        // excluded, delete_paths is not called.
        const std::size_t n = std::min(EXCLUDE_DELETE_BATCH, excluded.size() - i);
        auto removed = ops.delete_paths(std::span<const std::string>(excluded.data() + i, n));
        // Returning here also skips the flagging below, and the count of rows already removed is
        // not reported.
        if (!removed) return fail(removed.error());
        reply.removed += *removed;
      }
    }
  }
  if (is_looser(*swap.old_rules, *swap.new_rules)) {
    for (const auto& folder : *folders) ops.flag_for_reindex(folder.id);
    // Set even when no folder is registered.
    reply.needs_reindex = true;
  }
  return reply;
}

}  // namespace sorvik::excludes
