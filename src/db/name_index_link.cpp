// The process-wide registration point of the name index's link (empty until installed).
#include "db/name_index_link.h"

#include <atomic>

namespace sorvik::db {
namespace {

std::shared_ptr<NameIndexLink>& empty_link() {
  static auto link = std::make_shared<NameIndexLink>();
  return link;
}

// Replaced whole; readers keep the one they loaded alive while they use it.
std::atomic<std::shared_ptr<NameIndexLink>>& current() {
  static std::atomic<std::shared_ptr<NameIndexLink>> link{empty_link()};
  return link;
}

}  // namespace

std::shared_ptr<NameIndexLink> name_index_link() { return current().load(); }

void set_name_index_link(std::shared_ptr<NameIndexLink> link) {
  current().store(link ? std::move(link) : empty_link());
}

}  // namespace sorvik::db
