// The UI language of the native side: the process-wide language byte, the choice among the
// three texts of a message, the Japanese table of `tr`, and the "lang" settings file.
#include "core/language.h"
#include "core/private_files.h"
#include "text/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <atomic>
#include <fstream>
#include <iterator>
#include <utility>

namespace sorvik {

namespace {

std::atomic<std::uint8_t> ui_language_value{0};

// English text -> Japanese text, for messages written as Korean-English pairs.
constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kJapanese{{
    {"Name", "名前"},
    {"Open", "開く"},
    {"Path", "パス"},
    {"Quit", "終了"},
    {"Size", "サイズ"},
    {"Type", "種類"},
    {"other", "その他"},
    {"Cancel", "キャンセル"},
    {"Folder", "フォルダー"},
    {"Cancelled", "キャンセルしました"},
    {"Empty URL", "URL が空です"},
    {"Empty path", "パスが空です"},
    {"Open Sorvik", "Sorvik を開く"},
    {"Inaccessible", "アクセスできません"},
    {"Missing host", "ホストがありません"},
    {"System error", "システムエラー"},
    {"Date modified", "更新日時"},
    {"Sorvik results", "Sorvik の検索結果"},
    {"File not found", "ファイルが見つかりません"},
    {"Enter a username.", "ユーザー名を入力してください。"},
    {"Permission denied", "権限がありません"},
    {"for the full text]", "既定のアプリでご覧ください]"},
    {"Missing share name", "共有名がありません"},
    {"No files selected.", "ファイルが選ばれていません。"},
    {"Can't rename a drive", "ドライブの名前は変更できません"},
    {"Cancelled or failed.", "キャンセルまたは失敗しました。"},
    {"Export search results", "検索結果を書き出す"},
    {"Reading the disk index", "ディスクの索引を読み込んでいます"},
    {"Invalid auth token (401)", "認証トークンが正しくありません (401)"},
    {"Not supported on this OS", "この OS には対応していません"},
}};

}  // namespace

std::uint8_t ui_language() { return ui_language_value.load(); }

std::uint8_t exchange_ui_language(std::uint8_t value) { return ui_language_value.exchange(value); }

std::string_view pick_text(std::string_view ko, std::string_view en, std::string_view ja) {
  switch (ui_language()) {
    case 0: return ko;
    case 2: return ja;
    default: return en;
  }
}

std::string_view tr(std::string_view ko, std::string_view en) {
  switch (ui_language()) {
    case 0: return ko;
    case 2: break;
    default: return en;
  }
  for (const auto& [key, ja] : kJapanese) {
    if (key == en) return ja;
  }
  return en;
}

std::uint8_t language_from_code(std::string_view code) {
  std::string_view t = text::trim_white_space(code);
  if (t == "en") return 1;
  if (t == "ja") return 2;
  return 0;
}

std::string_view language_code(std::uint8_t value) {
  switch (value) {
    case 1: return "en";
    case 2: return "ja";
    default: return "ko";
  }
}

std::optional<std::uint8_t> read_language_file(const std::filesystem::path& data_dir) {
  std::error_code ec;
  // fs-gate: own the language file in the data folder
  if (!std::filesystem::is_regular_file(data_dir / "lang", ec)) return std::nullopt;
  std::ifstream in(data_dir / "lang", std::ios::binary);  // fs-gate: own the language file in the data folder
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return language_from_code(content);
}

namespace {

// The saved choice, read without trusting the folder: no link followed, no special file opened
// for long, a few bytes at most.
std::optional<std::uint8_t> read_language_file_guarded(const std::filesystem::path& data_dir) {
  // fs-gate: own the language file in the data folder
  const int fd = ::open((data_dir / "lang").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  char buf[64];
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= static_cast<off_t>(sizeof buf)) {
    n = ::read(fd, buf, sizeof buf);
  }
  ::close(fd);
  if (n < 0) return std::nullopt;
  return language_from_code(std::string_view(buf, static_cast<std::size_t>(n)));
}

std::uint8_t locale_language() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    const std::string_view v(value);
    if (v.starts_with("ko")) return 0;
    if (v.starts_with("ja")) return 2;
    return 1;
  }
  return 1;
}

}  // namespace

std::uint8_t start_language(const std::filesystem::path& data_dir) {
  if (data_dir.empty()) return locale_language();
  if (auto saved = read_language_file_guarded(data_dir)) return *saved;
  return locale_language();
}

void write_language_file(const std::filesystem::path& data_dir, std::uint8_t value) {
  (void)private_files::write_private_file(data_dir / "lang", language_code(value));
}

}  // namespace sorvik
