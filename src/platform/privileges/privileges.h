// Administrator rights: the process runs with effective uid 0. One function answers it, so tests
// can choose the answer.
#pragma once

#include <sys/types.h>

#include <optional>

namespace sorvik::privileges {

// True when the effective user is root (or the answer a test set).
bool is_elevated();

// The user on whose behalf the process runs: the user who asked pkexec (PKEXEC_UID) or sudo
// (SUDO_UID) for an elevated process, else the real user.
uid_t calling_user();

// Overrides the answer; nullopt returns to the real one. Tests only.
void set_elevated_for_testing(std::optional<bool> answer);

}  // namespace sorvik::privileges
