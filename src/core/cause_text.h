// The cause of a failed file operation as a user reads it: the common causes in the UI
// language, then the system's own words.
#pragma once

#include <string>

namespace sorvik {

// A full disk, no permission, a read-only volume and a vanished file in the UI language,
// followed by the system's text (os_error_text); any other error as os_error_text alone.
std::string cause_text(int err);

}  // namespace sorvik
