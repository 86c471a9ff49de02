// Links "sorvik://open?path=..." from outside (a chat, a mail): exactly one link form is
// accepted, its path must pass the open guard, program files are never opened from a link,
// and the user confirms every opening. Refusals are shown in a message box; nothing waits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"

namespace sorvik::fileops {

// The decoded path of an accepted link; none for any other text (ignored silently).
std::optional<std::string> parse_deep_link(std::string_view link);

// Parses the link and, when it is accepted, starts open_link_job on the blocking pool.
void handle_deep_link(const AppContext& ctx, std::string_view link);

// Checks and opens one linked path; every outcome is shown to the user or written to
// standard error.
void open_link_job(const AppContext& ctx, const std::string& path);

}  // namespace sorvik::fileops
