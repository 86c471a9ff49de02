// Checkpoints, the maintenance pass on its schedule (driven by a test clock), its
// "maintenance.json", the orphan repair, the integrity check, the vacuum and the bulk indexes.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "db/maintenance.h"
#include "db/schema.h"
#include "db_test_support.h"

namespace sorvik::db::test {
namespace {

namespace fs = std::filesystem;
using sorvik::testing::read_file;
using sorvik::testing::TempDir;
using sorvik::testing::write_file;

constexpr std::int64_t kNow = 1'800'000'000;

// Inserts n rows of about one page each into "blobs".
std::string fill_blobs(int n) {
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) +
         ") INSERT INTO blobs SELECT randomblob(3000) FROM n;";
}

class Maintenance : public ::testing::Test {
 protected:
  void SetUp() override { db = open_ok(dir / "sorvik.db"); }

  // Runs the pass so that its "now" (after the 10 s wait) is exactly `now`.
  std::string run_pass(std::int64_t now = kNow) {
    clock->unix_now = now - 10;
    ::testing::internal::CaptureStderr();
    maintenance_job(db, dir.path());
    return ::testing::internal::GetCapturedStderr();
  }
  void write_stamps(std::int64_t integrity, std::int64_t vacuum) {
    write_maintenance_stamps(dir.path(), {integrity, vacuum});
  }
  MaintenanceStamps stamps() { return read_maintenance_stamps(dir.path()); }

  ClockGuard clock;
  TempDir dir;
  std::shared_ptr<Db> db;
};

TEST_F(Maintenance, FirstStartRunsEverythingAndStampsBoth) {
  const std::string err = run_pass();
  EXPECT_EQ(clock->slept, std::chrono::milliseconds(10000));
  EXPECT_EQ(read_file(dir / "maintenance.json"),
            "{\"last_integrity_ts\":1800000000,\"last_vacuum_ts\":1800000000}");
  EXPECT_NE(err.find("(integrity_skipped=no vacuum_skipped=no)"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(dir / "crash.log"));  // "ok": nothing to report
}

struct DueCase {
  std::int64_t integrity_age;
  std::int64_t vacuum_age;
  bool integrity_due;
  bool vacuum_due;
};

class MaintenanceDue : public Maintenance, public ::testing::WithParamInterface<DueCase> {};

TEST_P(MaintenanceDue, WorkIsDueOnlyAfterItsInterval) {
  const DueCase& c = GetParam();
  write_stamps(kNow - c.integrity_age, kNow - c.vacuum_age);
  const std::string err = run_pass();
  EXPECT_EQ(stamps().last_integrity_ts, c.integrity_due ? kNow : kNow - c.integrity_age);
  EXPECT_EQ(stamps().last_vacuum_ts, c.vacuum_due ? kNow : kNow - c.vacuum_age);
  const std::string expect = std::string("(integrity_skipped=") + (c.integrity_due ? "no" : "yes") +
                             " vacuum_skipped=" + (c.vacuum_due ? "no" : "yes") + ")";
  EXPECT_NE(err.find(expect), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Boundaries, MaintenanceDue,
                         ::testing::Values(DueCase{604800, 2592000, false, false},
                                           DueCase{604801, 2592001, true, true},
                                           DueCase{604801, 2592000, true, false},
                                           DueCase{-100, -100, false, false}));  // stamps in the future

TEST(MaintenanceFile, ReadsLeniently) {
  struct Case {
    const char* text;
    MaintenanceStamps expect;
  };
  const Case cases[] = {
      {"{\"last_integrity_ts\":5,\"last_vacuum_ts\":-7}", {5, -7}},
      {"{\"last_integrity_ts\":\"x\",\"last_vacuum_ts\":1.5}", {0, 0}},
      {"{\"last_vacuum_ts\":9}", {0, 9}},
      {"{\"last_integrity_ts\":9223372036854775808,\"last_vacuum_ts\":9223372036854775807}", {0, 9223372036854775807}},
      {"[1,2]", {0, 0}},
      {"not json", {0, 0}},
      {"", {0, 0}},
  };
  TempDir dir;
  EXPECT_EQ(read_maintenance_stamps(dir.path()), (MaintenanceStamps{0, 0}));  // no file
  for (const auto& c : cases) {
    write_file(dir / "maintenance.json", c.text);
    EXPECT_EQ(read_maintenance_stamps(dir.path()), c.expect) << c.text;
  }
}

TEST_F(Maintenance, FailedVacuumIsRetriedAfterOneDay) {
  {
    auto w = db->writer();
    exec_ok(*w, "CREATE TABLE blobs(x);" + fill_blobs(50) + "DELETE FROM blobs;");
  }
  write_stamps(kNow, 0);  // integrity not due, vacuum due
  {
    // Another process holds the write lock past the busy wait: the vacuum fails.
    Connection other = raw(dir / "sorvik.db");
    exec_ok(other, "BEGIN IMMEDIATE");
    run_pass(kNow);
  }
  EXPECT_EQ(stamps().last_vacuum_ts, kNow - 2505600);
  run_pass(kNow + 86400);
  EXPECT_EQ(stamps().last_vacuum_ts, kNow - 2505600);
  run_pass(kNow + 86401);
  EXPECT_EQ(stamps().last_vacuum_ts, kNow + 86401);
}

TEST_F(Maintenance, IntegrityIssuesAreReportedAndLogged) {
  {
    auto w = db->writer();
    exec_ok(*w, "CREATE TABLE t(a, b); CREATE INDEX t_a ON t(a);"
                "INSERT INTO t VALUES (1, 10), (2, 20), (3, 30);"
                "PRAGMA writable_schema = ON;"
                "UPDATE sqlite_schema SET sql = 'CREATE INDEX t_a ON t(b)' WHERE name = 't_a';"
                "PRAGMA writable_schema = OFF;");
  }
  db.reset();
  db = open_ok(dir / "sorvik.db");
  ASSERT_TRUE(db);
  const std::string err = run_pass();
  const std::string log = read_file(dir / "crash.log");
  const auto at = log.find("integrity DB integrity check found ");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  // The count names as many issues as the message joins.
  const std::size_t issues = std::stoul(line.substr(std::string("integrity DB integrity check found ").size()));
  std::size_t joined = 1;
  for (std::size_t p = line.find(" | "); p != std::string::npos; p = line.find(" | ", p + 3)) ++joined;
  EXPECT_GE(issues, 3u);
  EXPECT_EQ(issues, joined) << line;
  EXPECT_NE(err.find("DB integrity check found"), std::string::npos);
  EXPECT_EQ(stamps().last_integrity_ts, kNow);
}

TEST_F(Maintenance, IntegrityCheckThatCannotRunIsNotStamped) {
  write_stamps(0, kNow);  // integrity due, vacuum not
  // The open handle keeps its file; a connection opened on the path now meets a folder.
  fs::rename(dir / "sorvik.db", dir / "moved.db");
  fs::create_directory(dir / "sorvik.db");
  const std::string err = run_pass();
  EXPECT_NE(err.find("integrity_check failed: db: "), std::string::npos) << err;
  EXPECT_EQ(stamps(), (MaintenanceStamps{0, kNow}));
}

TEST_F(Maintenance, OrphanFullTextRowsAreRepaired) {
  {
    auto w = db->writer();
    exec_ok(*w, "INSERT INTO doc_fts(rowid, title, content, title_ng, content_ng) VALUES (77, 't', 'c', '', '')");
  }
  const std::string err = run_pass();
  EXPECT_NE(err.find("FTS5 orphan rows: 1 — deleting"), std::string::npos) << err;
  EXPECT_NE(err.find("repaired 1 FTS5 orphans on startup"), std::string::npos) << err;
  auto w = db->writer();
  EXPECT_EQ(q_int(*w, "SELECT COUNT(*) FROM doc_fts"), 0);
}

// A file made without auto-vacuum, with `deleted` of 100 one-page rows freed.
std::shared_ptr<Db> mode0_file(const fs::path& path, int deleted) {
  {
    Connection c = raw(path);
    exec_ok(c, "PRAGMA auto_vacuum = NONE; CREATE TABLE blobs(x);" + fill_blobs(100));
  }
  auto db = open_ok(path);
  auto w = db->writer();
  exec_ok(*w, "DELETE FROM blobs WHERE rowid <= " + std::to_string(deleted));
  return db;
}

// A file made without incremental auto-vacuum is rebuilt in that mode at its first due vacuum,
// however few of its pages are free, and gives them all back.
TEST(Vacuum, ConvertsAFileOfAnotherModeOnce) {
  for (const int deleted : {80, 30}) {
    TempDir dir;
    auto db = mode0_file(dir / "a.db", deleted);
    ASSERT_TRUE(db->vacuum_maintenance()) << deleted;
    auto w = db->writer();
    EXPECT_EQ(q_int(*w, "PRAGMA auto_vacuum"), 2) << deleted;
    EXPECT_EQ(q_int(*w, "PRAGMA freelist_count"), 0) << deleted;
    EXPECT_EQ(q_int(*w, "PRAGMA temp_store"), 2) << deleted;
    EXPECT_EQ(q_int(*w, "SELECT COUNT(*) FROM blobs"), 100 - deleted) << deleted;
  }
}

// On a disk without room for the rebuild (a small tmpfs volume) the step fails, saying why, and
// leaves the file as it was; the pass then tries again a day later.
TEST(Vacuum, WithoutRoomForTheRebuildTheFileIsLeftAsItIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs volume needs root";
  TempDir dir;
  const fs::path volume = dir / "small";
  fs::create_directories(volume);
  ASSERT_EQ(::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=2m"), 0) << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{volume};
  auto db = mode0_file(volume / "a.db", 30);  // 70 pages of 4 KiB in use
  ASSERT_TRUE(db);
  std::int64_t free_before = 0;
  {
    auto w = db->writer();
    ASSERT_TRUE(w->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    free_before = q_int(*w, "PRAGMA freelist_count");
  }
  // Room for one copy of the pages in use, not for two.
  struct statvfs v {};
  ASSERT_EQ(::statvfs(volume.c_str(), &v), 0);
  const std::uint64_t free_now = static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
  const std::uint64_t keep_free = 70 * 4096 + 16384;
  ASSERT_GT(free_now, keep_free);
  const int fd = ::open((volume / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(free_now - keep_free)), 0);
  ::close(fd);
  ::testing::internal::CaptureStderr();
  const auto st = db->vacuum_maintenance();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(st);
  EXPECT_NE(err.find("vacuum waits for room"), std::string::npos) << err;
  auto w = db->writer();
  EXPECT_EQ(q_int(*w, "PRAGMA auto_vacuum"), 0);
  EXPECT_EQ(q_int(*w, "PRAGMA freelist_count"), free_before);
  EXPECT_EQ(q_int(*w, "SELECT COUNT(*) FROM blobs"), 70);
}

TEST(Vacuum, IncrementalModeReturnsFreePagesInCycles) {
  ClockGuard clock;
  TempDir dir;
  auto db = open_ok(dir / "a.db");
  {
    auto w = db->writer();
    exec_ok(*w, "CREATE TABLE blobs(x);" + fill_blobs(2500) + "DELETE FROM blobs;");
    ASSERT_GT(q_int(*w, "PRAGMA freelist_count"), 2000);
  }
  ASSERT_TRUE(incremental_vacuum(*db));
  auto w = db->writer();
  EXPECT_EQ(q_int(*w, "PRAGMA freelist_count"), 0);
  EXPECT_EQ(clock->slept, std::chrono::milliseconds(20));  // one pause between two cycles
}

TEST(Checkpoint, LoopReportsOnlySlowCheckpoints) {
  struct Case {
    int step_ms;
    bool reported;
  };
  for (const Case c : {Case{100, false}, Case{101, true}}) {
    ClockGuard clock;
    clock->steady_step = std::chrono::milliseconds(c.step_ms);
    TempDir dir;
    auto db = open_ok(dir / "a.db");
    int checks = 0;
    ::testing::internal::CaptureStderr();
    checkpoint_loop(db, [&] { return ++checks > 2; });  // one round
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(clock->slept, std::chrono::seconds(300));
    EXPECT_EQ(err.find("[checkpoint/periodic] 101ms") != std::string::npos, c.reported) << err;
  }
}

TEST(Checkpoint, FoldsTheLogIntoTheFile) {
  TempDir dir;
  auto db = open_ok(dir / "a.db");
  {
    auto w = db->writer();
    exec_ok(*w, "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
  }
  ASSERT_TRUE(checkpoint_wal(*db));
  // After the checkpoint the main file alone holds the row.
  fs::copy_file(dir / "a.db", dir / "copy.db");
  Connection c = raw(dir / "copy.db");
  EXPECT_EQ(q_int(c, "SELECT x FROM t"), 1);
}

TEST(BulkIndexes, NameIndexWaitsForTheBackfill) {
  TempDir dir;
  {
    auto db = open_ok(dir / "a.db");
    auto w = db->writer();
    exec_ok(*w, "CREATE TABLE pending_names(next_id INTEGER NOT NULL); INSERT INTO pending_names VALUES (0);");
  }
  auto db = open_ok(dir / "a.db");
  ASSERT_TRUE(db->names_pending());
  auto count = [&] {
    auto w = db->writer();
    return q_int(*w, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_documents_%'");
  };
  {
    auto w = db->writer();
    exec_ok(*w, "DROP INDEX idx_documents_mtime; DROP INDEX idx_documents_size; DROP INDEX idx_documents_folder_mtime;"
                "DROP INDEX IF EXISTS idx_documents_name;");
  }
  rebuild_bulk_indexes(*db);
  EXPECT_EQ(count(), 3);
  db->clear_names_pending();
  rebuild_bulk_indexes(*db);
  EXPECT_EQ(count(), 4);
}

}  // namespace
}  // namespace sorvik::db::test
