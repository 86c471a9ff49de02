// Administrator rights: the process runs with effective uid 0. One function answers it, so tests
// can choose the answer.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace sorvik::privileges {

// True when the effective user is root (or the answer a test set).
bool is_elevated();

// The user on whose behalf the process runs: the user who asked pkexec (PKEXEC_UID) or sudo
// (SUDO_UID) for an elevated process, else the real user. A variable that is not a strict
// user id (parse_user_id) is passed over.
uid_t calling_user();

// A numeric user id as the environment or a list gives it: ASCII digits only (no sign, no
// blank, no other base), at most the largest valid id (4294967294; 4294967295 is (uid_t)-1,
// "no user"). None for anything else.
std::optional<uid_t> parse_user_id(std::string_view text);

// Overrides the answer; nullopt returns to the real one. Tests only.
void set_elevated_for_testing(std::optional<bool> answer);

}  // namespace sorvik::privileges
