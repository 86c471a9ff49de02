// Texts of the common causes of failed file operations.
#include "core/cause_text.h"

#include <cerrno>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/language.h"

namespace sorvik {

// Groups errno values that mean the same to a user, picks the phrase in the language set at the
// moment of the call, and appends os_error_text, which keeps the number.
std::string cause_text(int err) {
  std::string_view cause;
  switch (err) {
    case ENOSPC:
    case EDQUOT:
      cause = pick_text("디스크 공간이 부족합니다", "The disk is full", "ディスクの空き容量が足りません");
      break;
    case EACCES:
    case EPERM: cause = pick_text("권한이 없습니다", "Permission denied", "アクセス権がありません"); break;
    case EROFS:
      cause = pick_text("읽기 전용 볼륨입니다", "The volume is read-only", "読み取り専用のボリュームです");
      break;
    case ENOENT:
      cause = pick_text("파일이 이미 없습니다", "The file no longer exists", "ファイルはもうありません");
      break;
    // Returns early because cause is still empty here and the joined form would start with a bare
    // dash.
    default: return os_error_text(err);
  }
  return fmt::format("{} — {}", cause, os_error_text(err));
}

}  // namespace sorvik
