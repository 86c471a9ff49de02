// The process-wide exclusion rules: the user's settings of "excludes.json" and the rules
// compiled from them, replaced as a whole and read by every exclusion test.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace sorvik::excludes {

// The record of "excludes.json" as the user saved it.
struct UserExcludes {
  std::vector<std::string> folders;
  std::vector<std::string> patterns;
  bool hidden_system = false;
  bool include_all = false;
};

// The rules in force: the user's lists and switches as saved, plus their compiled forms.
struct ExcludeRules {
  std::vector<std::string> folders;        // as saved
  std::vector<std::string> folder_keys;    // exclusion keys of the folders
  std::vector<std::string> patterns;       // as saved
  std::vector<std::string> patterns_lower; // lower-cased for matching
  bool hidden_system = false;
  bool include_all = false;
};

// The current rules (empty rules until set). Never fails.
std::shared_ptr<const ExcludeRules> current_excludes();
// Replaces the current rules as a whole.
void set_current_excludes(std::shared_ptr<const ExcludeRules> rules);

}  // namespace sorvik::excludes
