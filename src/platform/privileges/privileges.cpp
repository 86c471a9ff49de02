// The "is elevated" answer from the effective uid, with a test override.
#include "platform/privileges/privileges.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace sorvik::privileges {
namespace {
// -1: no override; 0 or 1: the answer a test set.
std::atomic<int> g_override{-1};
}  // namespace

bool is_elevated() {
  const int forced = g_override.load(std::memory_order_relaxed);
  // 0 and 1 are answers a test chose; -1 falls through to the kernel's answer.
  if (forced >= 0) return forced == 1;
  return ::geteuid() == 0;
}

std::optional<uid_t> parse_user_id(std::string_view text) {
  constexpr std::uint64_t kLargest = 0xfffffffeULL;
  // The largest id has ten digits, and ten digits stay below 10^10, so the 64-bit sum cannot
  // overflow. Zero padding beyond ten characters is refused too.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > kLargest) return std::nullopt;
  return static_cast<uid_t>(value);
}

uid_t calling_user() {
  // Asks the kernel rather than is_elevated, so a test's override does not decide whether the
  // variables are read.
  if (::geteuid() == 0) {
    for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
      const char* v = std::getenv(name);
      if (v == nullptr) continue;
      // PKEXEC_UID wins when both parse; an unusable one leaves SUDO_UID, then getuid.
      if (auto uid = parse_user_id(v)) return *uid;
    }
  }
  return ::getuid();
}

void set_elevated_for_testing(std::optional<bool> answer) {
  g_override.store(answer ? (*answer ? 1 : 0) : -1, std::memory_order_relaxed);
}

}  // namespace sorvik::privileges
