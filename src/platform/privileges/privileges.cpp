// The "is elevated" answer from the effective uid, with a test override.
#include "platform/privileges/privileges.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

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

uid_t calling_user() {
  if (::geteuid() == 0) {
    for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
      const char* v = std::getenv(name);
      if (v == nullptr || *v == '\0') continue;
      char* end = nullptr;
      errno = 0;
      const unsigned long uid = std::strtoul(v, &end, 10);
      if (errno == 0 && *end == '\0' && uid < 0xffffffffUL) return static_cast<uid_t>(uid);
    }
  }
  return ::getuid();
}

void set_elevated_for_testing(std::optional<bool> answer) {
  g_override.store(answer ? (*answer ? 1 : 0) : -1, std::memory_order_relaxed);
}

}  // namespace sorvik::privileges
