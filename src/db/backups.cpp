// The database's start-up open with its fallback to a backup and a fresh file, and the
// clean-up that keeps the three newest backups.
#include "db/backups.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/log.h"
#include "db/db.h"
#include "db/utf8.h"

namespace sorvik::db {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBackupPrefix = "sorvik.backup.";
constexpr std::string_view kBackupSuffix = ".db";
// The write-ahead log and its shared-memory index live beside the database file.
constexpr std::string_view kCompanions[] = {"-wal", "-shm"};

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
  return fs::path(p.native() + std::string(suffix));
}

bool exists_any(const fs::path& p) {
  std::error_code ec;
  // fs-gate: own the database's files in the data folder
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// A name free of any earlier backup (and its log files): two fallbacks within one second
// must never overwrite each other.
fs::path free_backup_path(const fs::path& dir, std::int64_t secs) {
  for (;; ++secs) {
    fs::path p = dir / backup_file_name(secs);
    bool taken = exists_any(p);
    for (auto s : kCompanions) taken = taken || exists_any(with_suffix(p, s));
    if (!taken) return p;
  }
}

// Moves the log files of a moved database after it; a log that cannot be moved is removed,
// since a fresh database must never be opened beside an old log.
Status move_companions(const fs::path& from, const fs::path& to) {
  for (auto suffix : kCompanions) {
    const fs::path src = with_suffix(from, suffix);
    if (!exists_any(src)) continue;
    // fs-gate: own the database's files in the data folder
    if (::rename(src.c_str(), with_suffix(to, suffix).c_str()) == 0) continue;
    if (::unlink(src.c_str()) == 0) continue;  // fs-gate: own the database's files in the data folder
    return fail(AppError::io(fmt::format("cannot move {} aside: {}", src.string(),
                                         std::error_code(errno, std::generic_category()).message())));
  }
  return {};
}

// The seconds between prefix and suffix, when the name holds only decimal digits.
std::optional<std::int64_t> seconds_in_name(std::string_view name) {
  if (name.size() <= kBackupPrefix.size() + kBackupSuffix.size()) return std::nullopt;
  std::string_view mid = name.substr(kBackupPrefix.size(), name.size() - kBackupPrefix.size() - kBackupSuffix.size());
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(mid.data(), mid.data() + mid.size(), v);
  if (ec != std::errc() || ptr != mid.data() + mid.size() || mid.front() == '-' || mid.front() == '+') {
    return std::nullopt;
  }
  return v;
}

std::int64_t to_unix(fs::file_time_type t) {
  auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
}

// Only a file that is not a database, is damaged, or has a newer layout is moved aside; a busy
// or locked file, a missing permission or a failing disk leaves the file where it is.
bool may_move_aside(const AppError& e) {
  if (e.error_kind() == kErrDbNewer) return true;
  if (e.kind() != AppError::Kind::Db) return false;
  const int primary = e.sqlite_code() & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// The text start-up reports for a file it keeps.
std::string kept_file_text(const AppError& e) {
  if (e.is_db_busy()) {
    return fmt::format("the database is in use by another program and was left as it is ({})", e.text());
  }
  return fmt::format("the database cannot be opened and was left as it is ({})", e.text());
}

}  // namespace

std::string backup_file_name(std::int64_t unix_secs) {
  return fmt::format("sorvik.backup.{}.db", unix_secs < 0 ? 0 : unix_secs);
}

Result<std::shared_ptr<Db>> open_db_with_fallback(const fs::path& data_dir) {
  const fs::path path = data_dir / DB_FILE_NAME;
  auto first = Db::open(path);
  if (first) return first;

  const std::string reason = first.error().text();
  if (!may_move_aside(first.error())) {
    const std::string text = kept_file_text(first.error());
    diag("DB open failed: {}", text);
    append_log(data_dir, "db-open", text);
    return fail(AppError::db(text, first.error().sqlite_code()));
  }
  diag("DB open failed ({}); backing up and starting fresh", reason);
  append_log(data_dir, "db-reset", reason);

  const fs::path backup = free_backup_path(data_dir, now_unix());
  if (::rename(path.c_str(), backup.c_str()) == 0) {  // fs-gate: own the database's files in the data folder
    if (auto st = move_companions(path, backup); !st) {
      diag("DB backup: {}", st.error().text());
      return fail(AppError::msg("failed to create fresh database"));
    }
  }
  auto fresh = Db::open(path);
  if (!fresh) {
    diag("DB fresh open failed: {}", fresh.error().text());
    return fail(AppError::msg("failed to create fresh database"));
  }
  return fresh;
}

void prune_db_backups(const fs::path& data_dir) {
  struct Backup {
    fs::path path;
    std::int64_t age;
  };
  std::vector<Backup> found;
  std::error_code ec;
  fs::directory_iterator it(data_dir, ec);  // fs-gate: own the database's backups in the data folder
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {  // fs-gate: own the database's backups in the data folder
    if (ec) return;
    const std::string name = it->path().filename().native();
    if (!valid_utf8(name) || !name.starts_with(kBackupPrefix) || !name.ends_with(kBackupSuffix)) continue;
    std::int64_t age = 0;
    if (auto secs = seconds_in_name(name)) {
      age = *secs;
    } else {
      std::error_code tec;
      auto t = it->last_write_time(tec);
      if (tec) continue;
      age = to_unix(t);
    }
    found.push_back({it->path(), age});
  }
  if (found.size() <= 3) return;
  std::stable_sort(found.begin(), found.end(), [](const Backup& a, const Backup& b) { return a.age > b.age; });
  for (std::size_t i = 3; i < found.size(); ++i) {
    // unlink, not remove: a directory that matches the pattern is never deleted.
    if (::unlink(found[i].path.c_str()) != 0) continue;  // fs-gate: own the database's backups in the data folder
    // fs-gate: own the database's backups in the data folder
    for (auto s : kCompanions) ::unlink(with_suffix(found[i].path, s).c_str());
  }
}

}  // namespace sorvik::db
