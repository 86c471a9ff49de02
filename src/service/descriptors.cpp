// The service's descriptor plan and the rounds of judging.
#include "service/descriptors.h"

#include <sys/resource.h>

#include <algorithm>

namespace sorvik::service {

DescriptorPlan plan_descriptors(std::size_t limit) {
  // The service's own work: a fixed part and an eighth of the rest of the limit.
  const std::size_t own = 128 + limit / 8;
  const std::size_t rest = limit > own ? limit - own : 0;
  DescriptorPlan plan;
  plan.connections = rest / 4;  // half of the rest, two descriptors each
  plan.judging_rounds = std::max<std::size_t>(1, rest / 2 / ROUND_DESCRIPTORS);
  return plan;
}

std::size_t descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
  return descriptor_limit();
}

std::optional<JudgingRounds::Round> JudgingRounds::enter(uid_t uid, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  const bool free = cv_.wait_for(lock, wait, [&] { return judging_.size() < rounds_ && !judging_.contains(uid); });
  if (!free) return std::nullopt;
  judging_.insert(uid);
  return std::optional<Round>(std::in_place, *this, uid);
}

void JudgingRounds::leave(uid_t uid) {
  {
    std::lock_guard lock(mu_);
    judging_.erase(uid);
  }
  cv_.notify_all();
}

}  // namespace sorvik::service
