// The "is elevated" answer from the effective uid, with a test override.
#include "platform/privileges/privileges.h"

#include <unistd.h>

#include <atomic>

namespace sorvik::privileges {
namespace {
// -1: no override; 0 or 1: the answer a test set.
std::atomic<int> g_override{-1};
}  // namespace

bool is_elevated() {
  const int forced = g_override.load(std::memory_order_relaxed);
  if (forced >= 0) return forced == 1;
  return ::geteuid() == 0;
}

void set_elevated_for_testing(std::optional<bool> answer) {
  g_override.store(answer ? (*answer ? 1 : 0) : -1, std::memory_order_relaxed);
}

}  // namespace sorvik::privileges
