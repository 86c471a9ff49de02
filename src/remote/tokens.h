// The page's two NAS tokens (the server's API token and the sign-in session token) live in the
// desktop's secret store, never in the page's own storage: nas_token_get and nas_token_set
// read, write and remove them by their page names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"

namespace sorvik::remote {

inline constexpr std::string_view kApiTokenName = "sorvik_remote_token";
inline constexpr std::string_view kSessionTokenName = "sorvik_nas_session_token";

// The stored token, or none. Only the two names above are known.
Result<std::optional<std::string>> nas_token_get(std::string_view name);
// Stores the token, or removes it for none (removing an absent token is no error).
Status nas_token_set(std::string_view name, const std::optional<std::string>& value);

}  // namespace sorvik::remote
