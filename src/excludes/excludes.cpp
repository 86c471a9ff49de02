// The process-wide exclusion rules behind a reader-writer lock. Readers copy the shared
// reference and let go at once, so a reader keeps one consistent rule set for as long as it
// wants while a new set is installed.
#include "excludes/excludes.h"

#include <mutex>
#include <shared_mutex>

namespace sorvik::excludes {

namespace {

// The rules in force, replaced whole; readers copy the pointer out.
struct RulesSlot {
  std::shared_mutex mu;  // guards rules
  std::shared_ptr<const ExcludeRules> rules = std::make_shared<const ExcludeRules>();
};

RulesSlot& slot() {
  static RulesSlot s;
  return s;
}

}  // namespace

std::shared_ptr<const ExcludeRules> current_excludes() {
  std::shared_lock lock(slot().mu);
  return slot().rules;
}

std::shared_ptr<const ExcludeRules> set_current_excludes(std::shared_ptr<const ExcludeRules> rules) {
  if (!rules) rules = std::make_shared<const ExcludeRules>();
  std::unique_lock lock(slot().mu);
  std::swap(slot().rules, rules);
  return rules;
}

}  // namespace sorvik::excludes
