// The process-wide exclusion rules behind a reader-writer lock.
#include "excludes/excludes.h"

#include <mutex>
#include <shared_mutex>

namespace sorvik::excludes {

namespace {

struct RulesSlot {
  std::shared_mutex mu;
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

void set_current_excludes(std::shared_ptr<const ExcludeRules> rules) {
  if (!rules) rules = std::make_shared<const ExcludeRules>();
  std::unique_lock lock(slot().mu);
  slot().rules = std::move(rules);
}

}  // namespace sorvik::excludes
