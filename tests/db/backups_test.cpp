// The start-up open with its fallback (a file that is not a database, a newer layout, log
// files beside it) and the clean-up that keeps the three newest backups.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "db/backups.h"
#include "db/functions.h"
#include "db_test_support.h"

namespace sorvik::db::test {
namespace {

namespace fs = std::filesystem;
using sorvik::testing::names_in;
using sorvik::testing::read_file;
using sorvik::testing::TempDir;
using sorvik::testing::write_file;


TEST(Fallback, GarbageFileIsKeptAsABackupAndAFreshFileOpens) {
  ClockGuard clock;
  clock->unix_now = 1'700'000'123;
  TempDir dir;
  const std::string garbage(10000, 'x');
  write_file(dir / "sorvik.db", garbage);
  write_file(dir / "sorvik.db-wal", "old log");

  auto db = open_db_with_fallback(dir.path());
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_EQ(read_file(dir / "sorvik.backup.1700000123.db"), garbage);
  // The fresh file never sits beside the old file's log.
  EXPECT_NE(read_file(dir / "sorvik.db-wal"), "old log");
  {
    auto w = (*db)->writer();
    EXPECT_EQ(q_int(*w, "PRAGMA user_version"), 4);
  }
  const std::string log = read_file(dir / "crash.log");
  EXPECT_NE(log.find("db-reset db: file is not a database"), std::string::npos) << log;
}

TEST(Fallback, RowsStillInTheLogReachTheBackup) {
  ClockGuard clock;
  clock->unix_now = 77;
  TempDir dir;
  {
    // A file of a newer release whose last rows are only in its write-ahead log, as a crash
    // leaves it.
    TempDir live;
    Connection c = raw(live / "sorvik.db");
    exec_ok(c, "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; CREATE TABLE t(x);"
               "INSERT INTO t VALUES ('in the log'); PRAGMA user_version = 9;");
    for (const char* f : {"sorvik.db", "sorvik.db-wal", "sorvik.db-shm"}) fs::copy_file(live / f, dir / f);
  }
  ASSERT_GT(fs::file_size(dir / "sorvik.db-wal"), 0u);
  auto db = open_db_with_fallback(dir.path());
  ASSERT_TRUE(db) << db.error().text();
  Connection old = raw(dir / "sorvik.backup.77.db");
  EXPECT_EQ(q_int(old, "PRAGMA user_version"), 9);
  EXPECT_EQ(q_text(old, "SELECT x FROM t"), "in the log");
}

TEST(Fallback, TwoFallbacksInOneSecondKeepBothBackups) {
  ClockGuard clock;
  clock->unix_now = 500;
  TempDir dir;
  write_file(dir / "sorvik.db", "first");
  ASSERT_TRUE(open_db_with_fallback(dir.path()));
  fs::remove(dir / "sorvik.db");
  fs::remove(dir / "sorvik.db-wal");
  fs::remove(dir / "sorvik.db-shm");
  write_file(dir / "sorvik.db", "second");
  ASSERT_TRUE(open_db_with_fallback(dir.path()));
  EXPECT_EQ(read_file(dir / "sorvik.backup.500.db"), "first");
  EXPECT_EQ(read_file(dir / "sorvik.backup.501.db"), "second");
}

TEST(Fallback, NewerLayoutIsMovedAsideNotDowngraded) {
  ClockGuard clock;
  clock->unix_now = 42;
  TempDir dir;
  {
    auto db = open_ok(dir / "sorvik.db");
    auto w = db->writer();
    exec_ok(*w, "INSERT INTO folders(path, added_at) VALUES ('/kept', 1); PRAGMA user_version = 7;");
  }
  auto db = open_db_with_fallback(dir.path());
  ASSERT_TRUE(db) << db.error().text();
  Connection old = raw(dir / "sorvik.backup.42.db");
  EXPECT_EQ(q_int(old, "PRAGMA user_version"), 7);
  EXPECT_EQ(q_text(old, "SELECT path FROM folders"), "/kept");
  auto w = (*db)->writer();
  EXPECT_EQ(q_int(*w, "SELECT COUNT(*) FROM folders"), 0);
}

// Holds the database file locked the way another process can: a connection in exclusive locking
// mode keeps its lock after its first write.
Connection lock_exclusively(const fs::path& file) {
  Connection holder = raw(file);
  exec_ok(holder, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; INSERT INTO folders(path, added_at) VALUES ('/held', 2); COMMIT;");
  return holder;
}

TEST(Fallback, ALockedDatabaseIsKeptAndReported) {
  TempDir dir;
  {
    auto db = open_ok(dir / "sorvik.db");
    auto w = db->writer();
    exec_ok(*w, "INSERT INTO folders(path, added_at) VALUES ('/registered', 1)");
  }
  {
    Connection holder = lock_exclusively(dir / "sorvik.db");
    auto db = open_db_with_fallback(dir.path());
    ASSERT_FALSE(db);
    EXPECT_TRUE(db.error().is_db_busy()) << db.error().text();
    EXPECT_NE(db.error().text().find("in use by another program"), std::string::npos) << db.error().text();
  }
  // Nothing was moved aside: the registered folders are still in the one file.
  for (const auto& name : names_in(dir.path())) EXPECT_EQ(name.find("backup"), std::string::npos) << name;
  auto db = open_ok(dir / "sorvik.db");
  auto w = db->writer();
  EXPECT_EQ(q_text(*w, "SELECT group_concat(path) FROM (SELECT path FROM folders ORDER BY id)"), "/registered,/held");
}

TEST(Fallback, ALockReleasedWithinTheBusyTimeOutIsWaitedFor) {
  TempDir dir;
  (void)open_ok(dir / "sorvik.db");
  auto holder = std::make_unique<Connection>(lock_exclusively(dir / "sorvik.db"));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holder.reset();
  });
  auto db = open_db_with_fallback(dir.path());
  release.join();
  ASSERT_TRUE(db) << db.error().text();
  auto w = (*db)->writer();
  EXPECT_EQ(q_text(*w, "SELECT path FROM folders"), "/held");
}

// A diagnostic line that cannot be written (standard error full) never fails the open it
// describes: a migration that reports its progress still ends at the current layout.
TEST(Fallback, AFullErrorStreamDoesNotFailAMigration) {
  TempDir dir;
  ClockGuard clock;  // a fallback would name its backup after this time
  {
    Connection c = raw(dir / "sorvik.db");
    ASSERT_TRUE(register_ngram_functions(c));
    ASSERT_TRUE(register_sql_functions(c));
    exec_ok(c, read_file(fs::path(SORVIK_FIXTURES) / "db" / "v1.sql"));
  }
  const int saved = ::dup(STDERR_FILENO);
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  ::dup2(full, STDERR_FILENO);
  ::close(full);
  std::optional<Result<std::shared_ptr<Db>>> db;
  try {
    db.emplace(open_db_with_fallback(dir.path()));
  } catch (...) {
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ASSERT_TRUE(db.has_value()) << "the open threw";
  ASSERT_TRUE(*db) << (*db).error().text();
  // The old file was migrated in place, not set aside for a fresh one: no backup under the
  // clock's name (or any other), and the old rows are still there at the current layout.
  EXPECT_FALSE(fs::exists(dir / ("sorvik.backup." + std::to_string(clock->unix_now) + ".db")));
  for (const auto& n : names_in(dir.path())) EXPECT_FALSE(n.starts_with("sorvik.backup")) << n;
  auto w = (**db)->writer();
  EXPECT_EQ(q_int(*w, "PRAGMA user_version"), 4);
  EXPECT_EQ(q_text(*w, "SELECT group_concat(path, '|') FROM (SELECT path FROM folders ORDER BY id)"),
            "/mnt/data/|//nas/share/|/mnt/data/sub");
  EXPECT_EQ(q_int(*w, "SELECT count(*) FROM documents WHERE folder_id = 3"), 3);
}

TEST(Fallback, AnUsableFileIsOpenedInPlace) {
  TempDir dir;
  ASSERT_TRUE(open_db_with_fallback(dir.path()));
  ASSERT_TRUE(open_db_with_fallback(dir.path()));
  for (const auto& n : names_in(dir.path())) EXPECT_FALSE(n.starts_with("sorvik.backup")) << n;
}

void set_mtime(const fs::path& p, std::int64_t unix_secs) {
  fs::last_write_time(p, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(unix_secs))));
}

TEST(Prune, KeepsTheThreeNewestBySecondsInTheirNames) {
  TempDir dir;
  for (int s : {100, 200, 300, 400, 500}) {
    write_file(dir / ("sorvik.backup." + std::to_string(s) + ".db"), "x");
    write_file(dir / ("sorvik.backup." + std::to_string(s) + ".db-wal"), "x");
  }
  // Renaming keeps the old file's time: the backup made last may look the oldest on disk.
  set_mtime(dir / "sorvik.backup.500.db", 1);
  for (const char* other : {"sorvik.db", "sorvik.backup.1.db.bak", "sorvik.backup.1.txt", "notes.db"}) {
    write_file(dir / other, "keep");
  }
  prune_db_backups(dir.path());
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"sorvik.backup.300.db", "sorvik.backup.300.db-wal", "sorvik.backup.400.db",
                                   "sorvik.backup.400.db-wal", "sorvik.backup.500.db", "sorvik.backup.500.db-wal",
                                   "sorvik.db", "sorvik.backup.1.db.bak", "sorvik.backup.1.txt", "notes.db"}));
}

TEST(Prune, NamesWithoutSecondsAgeByModificationTime) {
  TempDir dir;
  const std::pair<const char*, std::int64_t> files[] = {
      {"sorvik.backup.db", 1000},  // prefix and suffix share the dot
      {"sorvik.backup.old.db", 10},
      {"sorvik.backup.x.db", 900},
      {"sorvik.backup.800.db", 5},
  };
  for (const auto& [n, t] : files) {
    write_file(dir / n, "x");
    set_mtime(dir / n, t);
  }
  fs::create_directory(dir / "sorvik.backup.5.db");  // matches, but is never deleted
  prune_db_backups(dir.path());
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"sorvik.backup.db", "sorvik.backup.x.db",
                                                         "sorvik.backup.800.db", "sorvik.backup.5.db"}));
}

TEST(Prune, ThreeOrFewerAreLeftAlone) {
  TempDir dir;
  for (int s : {1, 2, 3}) write_file(dir / ("sorvik.backup." + std::to_string(s) + ".db"), "x");
  prune_db_backups(dir.path());
  EXPECT_EQ(names_in(dir.path()).size(), 3u);
  prune_db_backups(dir / "missing");  // silent
}

}  // namespace
}  // namespace sorvik::db::test
