// Small general commands; the program's web pages open through the file operations' opener.
#include "app/general_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "app/desktop.h"
#include "core/language.h"
#include "core/private_files.h"
#include "fileops/open_path.h"
#include "platform/privileges/privileges.h"

namespace sorvik {

namespace fs = std::filesystem;

bool is_elevated_command() { return privileges::is_elevated(); }

void show_on_next_start(const AppContext& ctx) {
  auto dir = data_dir_of(ctx);
  if (!dir) return;
  const fs::path marker = *dir / std::string(SHOW_NEXT_START_FILE);
  // O_TRUNC empties a marker left from before. A failed open is passed over, since the command has
  // no way to report it.
  const int fd = private_files::open_private(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
  if (fd >= 0) ::close(fd);
}

Status open_donate() { return fileops::open_with_shell(DONATE_PAGE_URL); }
Status open_website() { return fileops::open_with_shell(WEBSITE_URL); }

void set_language(const AppContext& ctx, bool en, const std::optional<std::string>& lang) {
  std::string_view code = lang ? std::string_view(*lang) : (en ? "en" : "ko");
  std::uint8_t value = language_from_code(code);
  // The new value is in place before the callback runs, so texts rebuilt there can already use it.
  // The exchange returns the old value, which lets a repeated choice skip the rebuild.
  std::uint8_t old = exchange_ui_language(value);
  if (old != value && ctx.on_language_changed) ctx.on_language_changed();
  // Written even when the language is unchanged, but without the APP_DATA_DIR fallback that
  // data_dir_of gives show_on_next_start.
  if (ctx.data_dir) write_language_file(*ctx.data_dir, value);
}

}  // namespace sorvik
