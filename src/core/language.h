// The UI language of the native side: one process-wide atomic byte, the three-text choice of
// messages, `tr` for Korean-English pairs, and the "lang" settings file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sorvik {

enum class Lang : std::uint8_t { Ko = 0, En = 1, Ja = 2 };

// The raw stored value (0 Korean, 1 English, 2 Japanese).
std::uint8_t ui_language();
// Stores a new value and returns the old one.
std::uint8_t exchange_ui_language(std::uint8_t value);

// Picks Japanese for 2, Korean for 0, English for anything else.
std::string_view pick_text(std::string_view ko, std::string_view en, std::string_view ja);

// Korean for 0, English for 1 (and unknown values); for 2 the Japanese table entry of the
// English text, or the English text itself. Returns a view of an input or of the table.
std::string_view tr(std::string_view ko, std::string_view en);


// "en" -> 1, "ja" -> 2, anything else -> 0, after trimming white space.
std::uint8_t language_from_code(std::string_view code);
// The two letters written to the "lang" file.
std::string_view language_code(std::uint8_t value);

// Reads "lang" in the data folder; nullopt when unreadable.
std::optional<std::uint8_t> read_language_file(const std::filesystem::path& data_dir);
// The language of a message before setup has chosen one, for a start that cannot go on: the
// "lang" file of the data folder when it can be read (the folder may be one that is refused,
// so a link, a special file or a large file is not read), else the locale of the environment
// (LC_ALL, LC_MESSAGES, LANG: Korean, Japanese, otherwise English). An empty path: the locale's.
std::uint8_t start_language(const std::filesystem::path& data_dir);
// Writes "lang" (two letters, no line end); failures are silent.
void write_language_file(const std::filesystem::path& data_dir, std::uint8_t value);

}  // namespace sorvik
