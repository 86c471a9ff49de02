// The commands that serve the application as a whole: whether it runs with administrator
// rights, showing the window at the next start, and opening the program's two web pages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/errors.h"

namespace sorvik {

// Addresses fixed by the build.
inline constexpr std::string_view DONATE_PAGE_URL = "https://sorvik.app/donate";
inline constexpr std::string_view WEBSITE_URL = "https://sorvik.app/releases";

// The marker file that makes the next start show the window.
inline constexpr std::string_view SHOW_NEXT_START_FILE = "show-next-start";

// "set_language": "lang" when given, else "en"/"ko" by the flag; stores the language, asks
// the shell to rebuild its texts when it changed, and writes the "lang" file. Never fails.
void set_language(const AppContext& ctx, bool en, const std::optional<std::string>& lang);

// "is_elevated": effective uid 0.
bool is_elevated_command();
// "show_on_next_start": writes the empty marker; never fails.
void show_on_next_start(const AppContext& ctx);
// "open_donate" and "open_website".
Status open_donate();
Status open_website();

}  // namespace sorvik
