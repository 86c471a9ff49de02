// Administrator rights: the process runs with effective uid 0. One function answers it, so tests
// can choose the answer.
#pragma once

#include <optional>

namespace sorvik::privileges {

// True when the effective user is root (or the answer a test set).
bool is_elevated();

// Overrides the answer; nullopt returns to the real one. Tests only.
void set_elevated_for_testing(std::optional<bool> answer);

}  // namespace sorvik::privileges
