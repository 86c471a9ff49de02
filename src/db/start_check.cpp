// The check of the database before a start serves its page, and the words of what it finds.
#include "db/start_check.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/language.h"
#include "core/private_files.h"
#include "db/backups.h"
#include "db/db.h"
#include "db/sqlite.h"

namespace sorvik::db {
namespace {

namespace fs = std::filesystem;

// The database and the files SQLite keeps beside it.
constexpr const char* kSuffixes[] = {"", "-wal", "-shm", "-journal"};

// Less room than this on the data folder's disk counts as none.
constexpr unsigned long long kNoRoomBytes = 1ull << 20;

bool disk_is_full(const fs::path& data_dir) {
  struct statvfs st {};
  if (::statvfs(data_dir.c_str(), &st) != 0) return false;  // fs-gate: own the data folder
  const unsigned long long free_bytes = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
  return free_bytes < kNoRoomBytes || (st.f_files != 0 && st.f_favail == 0);
}

// A name of the database's files that is there but is not a plain file; empty when none is.
std::string not_a_plain_file(const fs::path& data_dir) {
  for (const char* suffix : kSuffixes) {
    const std::string name = std::string(DB_FILE_NAME) + suffix;
    struct stat st {};
    // fs-gate: own the database's files in the data folder
    if (::lstat((data_dir / name).c_str(), &st) != 0) continue;  // not there: made as a file
    if (!S_ISREG(st.st_mode)) return name;
  }
  return {};
}

}  // namespace

StartCheck start_problem_of(const AppError& error, const fs::path& data_dir) {
  const std::string detail = error.detail();
  if (error.kind() != AppError::Kind::Db) return {StartProblem::Unusable, detail};
  switch (error.sqlite_code() & 0xff) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT: return {};  // moved aside by the fallback, which the start goes on to
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return {StartProblem::InUse, detail};
    case SQLITE_FULL: return {StartProblem::DiskFull, detail};
    default: break;
  }
  if (std::string name = not_a_plain_file(data_dir); !name.empty()) return {StartProblem::NotAFile, name};
  if (disk_is_full(data_dir)) return {StartProblem::DiskFull, detail};
  return {StartProblem::Unusable, detail};
}

StartCheck check_database_for_start(const fs::path& data_dir) {
  if (std::string name = not_a_plain_file(data_dir); !name.empty()) return {StartProblem::NotAFile, name};
  auto conn = Connection::open(data_dir / DB_FILE_NAME);
  if (!conn) return start_problem_of(conn.error(), data_dir);
  // Closing it must not checkpoint a large log on the start's way (the start's own
  // connections do that in their time).
  (void)sqlite3_db_config(conn->get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  // The settings of every connection of the start that matter here: the busy time-out and the
  // write-ahead log (its shared-memory file is made, on a full disk too). A file made here gets
  // its auto-vacuum mode as the start's own open would give it.
  if (auto ok = conn->exec(fmt::format("PRAGMA busy_timeout = {}", BUSY_TIMEOUT_MS)); !ok) {
    return start_problem_of(ok.error(), data_dir);
  }
  if (auto ok = set_journal_mode_wal(*conn); !ok) return start_problem_of(ok.error(), data_dir);
  for (const char* sql : {"BEGIN IMMEDIATE", "ROLLBACK"}) {
    if (auto ok = conn->exec(sql); !ok) return start_problem_of(ok.error(), data_dir);
  }
  return {};
}

std::string start_problem_text(const StartCheck& check, const fs::path& data_dir) {
  const std::string folder = private_files::shown_path(data_dir).string();
  const std::string file = (private_files::shown_path(data_dir) / DB_FILE_NAME).string();
  const auto say = [](std::string_view ko, std::string_view en, std::string_view ja, auto&&... args) {
    return fmt::format(fmt::runtime(pick_text(ko, en, ja)), std::forward<decltype(args)>(args)...);
  };
  switch (check.problem) {
    case StartProblem::None: return {};
    case StartProblem::NotAFile:
      return say(
          "Sorvik을 시작할 수 없습니다: 데이터 폴더 {0}의 {1}이(가) 심볼릭 링크이거나 일반 파일이 아닙니다. Sorvik은 "
          "그곳의 링크를 따라가지 않습니다. 아무것도 바꾸지 않았습니다. {1}을(를) 옮긴 뒤 Sorvik을 다시 시작하세요.",
          "Sorvik cannot start: {1} in its data folder {0} is a symbolic link or not a plain file, and Sorvik does "
          "not follow links there. Nothing was changed; move {1} away and start Sorvik again.",
          "Sorvik を起動できません: データフォルダー {0} の {1} がシンボリックリンクか通常のファイルではありません。"
          "Sorvik はそこのリンクをたどりません。何も変更していません。{1} を移動してから Sorvik "
          "をもう一度起動してください。",
          folder, check.detail);
    case StartProblem::InUse:
      return say(
          "Sorvik을 시작할 수 없습니다: 데이터베이스 {0}을(를) 다른 프로그램이 사용 중입니다. 데이터베이스는 그대로 "
          "두었습니다. 그 프로그램을 끝낸 뒤 Sorvik을 다시 시작하세요.",
          "Sorvik cannot start: its database {0} is in use by another program. The database was left as it is; end "
          "that program and start Sorvik again.",
          "Sorvik を起動できません: データベース {0} を別のプログラムが使用中です。データベースはそのままです。"
          "そのプログラムを終了してから Sorvik をもう一度起動してください。",
          file);
    case StartProblem::DiskFull:
      return say(
          "Sorvik을 시작할 수 없습니다: 데이터 폴더 {0}이(가) 있는 디스크가 가득 찼습니다({1}). 아무것도 바꾸지 "
          "않았습니다. 공간을 확보한 뒤 Sorvik을 다시 시작하세요.",
          "Sorvik cannot start: the disk that holds its data folder {0} is full ({1}). Nothing was changed; free "
          "some space and start Sorvik again.",
          "Sorvik を起動できません: データフォルダー {0} のあるディスクがいっぱいです ({1})。何も変更していません。"
          "空き容量を作ってから Sorvik をもう一度起動してください。",
          folder, check.detail);
    case StartProblem::Unusable: break;
  }
  return say(
      "Sorvik을 시작할 수 없습니다: 데이터베이스 {0}을(를) 열 수 없습니다({1}). 데이터베이스는 그대로 두었습니다.",
      "Sorvik cannot start: its database {0} cannot be opened ({1}). The database was left as it is.",
      "Sorvik を起動できません: データベース {0} を開けません ({1})。データベースはそのままです。", file, check.detail);
}

}  // namespace sorvik::db
