// Opening the database: the fresh layout, every per-connection setting, the SQL functions and
// their argument rules, the readers' rotation and the refusal of a newer layout.
#include <atomic>
#include <cmath>
#include <thread>

#include "core/private_files.h"
#include "db/functions.h"
#include "db/sqlite.h"
#include "db_test_support.h"

namespace sorvik::db::test {
namespace {

using sorvik::testing::TempDir;

TEST(DbOpen, AWriteAgainstAnotherProcesssLockIsBusyByKind) {
  TempDir dir;
  const auto file = dir.path() / "busy.db";
  auto holder = Connection::open(file);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->exec("CREATE TABLE t(x); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);"));
  auto other = Connection::open(file);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->exec("PRAGMA busy_timeout = 0"));
  auto written = other->exec("INSERT INTO t VALUES (2)");
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().is_db_busy()) << written.error().debug();
  EXPECT_EQ(written.error().error_kind(), "db_busy");
}

// A database named through the held data folder keeps that road for every file it opens later:
// after the folder's name is taken over by a link to another folder, a rollback journal made by
// the next transaction still lands beside the database, and nothing lands in the other folder.
TEST(DbOpen, ADatabaseInTheHeldFolderKeepsItsRoadAfterTheFolderIsMoved) {
  TempDir dir;
  auto road = private_files::hold_data_folder(dir / "app.sorvik");
  ASSERT_TRUE(road) << road.error().text();
  Connection c = raw(*road / "sorvik.db");
  exec_ok(c, "PRAGMA journal_mode = PERSIST; CREATE TABLE t(x)");
  EXPECT_EQ(std::string(sqlite3_db_filename(c.get(), "main")), (*road / "sorvik.db").string());
  std::filesystem::rename(dir / "app.sorvik", dir / "moved");
  std::filesystem::create_directory(dir / "theirs");
  std::filesystem::create_directory_symlink(dir / "theirs", dir / "app.sorvik");
  std::filesystem::remove(dir / "moved/sorvik.db-journal");  // the next transaction makes it anew
  exec_ok(c, "INSERT INTO t VALUES (1)");
  EXPECT_TRUE(std::filesystem::exists(dir / "moved/sorvik.db-journal"));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "theirs"));
}

TEST(DbOpen, FreshFileHasLayoutIndexesAndVersion) {
  TempDir dir;
  auto db = open_ok(dir / "sorvik.db");
  ASSERT_TRUE(db);
  EXPECT_FALSE(db->names_pending());
  auto w = db->writer();
  EXPECT_EQ(q_int(*w, "PRAGMA user_version"), 4);
  EXPECT_EQ(q_int(*w, "PRAGMA auto_vacuum"), 2);
  for (const char* name : {"folders", "documents", "doc_fts", "folder_usn", "run_history"}) {
    EXPECT_EQ(q_int(*w, std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") + name + "'"), 1) << name;
  }
  for (const char* idx : {"idx_documents_mtime", "idx_documents_size", "idx_documents_folder_mtime",
                          "idx_documents_name"}) {
    EXPECT_EQ(q_int(*w, std::string("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = '") + idx + "'"), 1)
        << idx;
  }
  EXPECT_EQ(q_int(*w, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'pending_%'"), 0);
  // The full-text columns are addressed by position.
  EXPECT_EQ(q_text(*w, "SELECT group_concat(name, ',') FROM pragma_table_info('doc_fts')"),
            "title,content,title_ng,content_ng");
}

TEST(DbOpen, EveryConnectionGetsItsSettings) {
  TempDir dir;
  auto db = open_ok(dir / "sorvik.db");
  ASSERT_TRUE(db);
  struct Expect {
    const char* pragma;
    std::int64_t writer;
    std::int64_t reader;
  };
  const Expect cases[] = {
      {"synchronous", 1, 1},        {"temp_store", 2, 2},          {"cache_size", -65536, -65536},
      {"mmap_size", 268435456, 1073741824}, {"foreign_keys", 1, 1}, {"busy_timeout", 5000, 5000},
      {"query_only", 0, 1},
  };
  // Freeing the connections' memory after a job keeps every setting (the memory map included).
  for (int round = 0; round < 2; ++round) {
    if (round == 1) db->release_memory();
    auto w = db->writer();
    EXPECT_EQ(q_text(*w, "PRAGMA journal_mode"), "wal");
    for (const auto& c : cases) EXPECT_EQ(q_int(*w, std::string("PRAGMA ") + c.pragma), c.writer) << c.pragma;
    // Take all three readers at once, so each of them is checked.
    auto r1 = db->read_connection();
    auto r2 = db->read_connection();
    auto r3 = db->read_connection();
    for (Connection* r : {&*r1, &*r2, &*r3}) {
      EXPECT_EQ(q_text(*r, "PRAGMA journal_mode"), "wal");
      for (const auto& c : cases) EXPECT_EQ(q_int(*r, std::string("PRAGMA ") + c.pragma), c.reader) << c.pragma;
    }
    EXPECT_NE(&*r1, &*r2);
    EXPECT_NE(&*r2, &*r3);
    EXPECT_NE(&*r1, &*r3);
  }
}

TEST(DbOpen, SqlFunctionsCheckTheirArguments) {
  TempDir dir;
  auto db = open_ok(dir / "sorvik.db");
  ASSERT_TRUE(db);
  auto w = db->writer();
  struct Case {
    const char* sql;
    const char* expect;  // nullptr: the statement fails
  };
  const Case cases[] = {
      {"SELECT fold('ABC Ä')", "abc ä"},
      {"SELECT file_name('/home/u/docs/a.txt')", "a.txt"},
      {"SELECT file_name('/home/u/docs/')", ""},
      {"SELECT name_ngrams('Report 2024')", "re ep po or rt 20 02 24"},
      {"SELECT cjk_bigrams('업무결산보고.docx')", "업무 무결 결산 산보 보고"},
      {"SELECT fold(NULL)", nullptr},
      {"SELECT file_name(1)", nullptr},
      {"SELECT fold(CAST(X'C328' AS TEXT))", nullptr},  // not UTF-8
      {"SELECT name_ngrams(x'41')", nullptr},            // a blob is not text
      {"SELECT ln1p('1')", nullptr},
      {"SELECT ln1p(NULL)", nullptr},
  };
  for (const auto& c : cases) {
    auto v = w->query_text(c.sql);
    if (c.expect == nullptr) {
      EXPECT_FALSE(v) << c.sql;
    } else {
      ASSERT_TRUE(v) << c.sql << ": " << v.error().text();
      EXPECT_EQ(v->value_or("<null>"), c.expect) << c.sql;
    }
  }
  auto stmt = w->prepare("SELECT ln1p(1), ln1p(0.5)");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->step().value_or(false));
  EXPECT_DOUBLE_EQ(stmt->column_double(0), std::log(2.0));
  EXPECT_DOUBLE_EQ(stmt->column_double(1), std::log1p(0.5));
}

TEST(DbOpen, NgramFunctionsExistOnTheWriterOnly) {
  TempDir dir;
  auto db = open_ok(dir / "sorvik.db");
  ASSERT_TRUE(db);
  auto r = db->read_connection();
  EXPECT_FALSE(r->query_text("SELECT name_ngrams('abc')"));
  EXPECT_FALSE(r->query_text("SELECT cjk_bigrams('결산')"));
  EXPECT_TRUE(r->query_text("SELECT fold('ABC')"));
}

TEST(DbOpen, ReopenKeepsRowsAndSchemaRunsTwice) {
  TempDir dir;
  {
    auto db = open_ok(dir / "sorvik.db");
    ASSERT_TRUE(db);
    auto w = db->writer();
    exec_ok(*w, "INSERT INTO folders(path, added_at) VALUES ('/data', 1)");
    exec_ok(*w, "INSERT INTO run_history VALUES ('/data/a', 3, 9)");
  }
  auto db = open_ok(dir / "sorvik.db");
  ASSERT_TRUE(db);
  auto w = db->writer();
  EXPECT_EQ(q_int(*w, "SELECT COUNT(*) FROM folders"), 1);
  EXPECT_EQ(q_int(*w, "SELECT count FROM run_history"), 3);
}

TEST(DbOpen, ExistingFileKeepsItsAutoVacuumMode) {
  TempDir dir;
  {
    Connection c = raw(dir / "sorvik.db");
    exec_ok(c, "CREATE TABLE scratch(x)");
  }
  auto db = open_ok(dir / "sorvik.db");
  ASSERT_TRUE(db);
  auto w = db->writer();
  EXPECT_EQ(q_int(*w, "PRAGMA auto_vacuum"), 0);
}

TEST(DbOpen, NewerLayoutIsRefusedAndLeftUntouched) {
  TempDir dir;
  {
    auto db = open_ok(dir / "sorvik.db");
    ASSERT_TRUE(db);
    auto w = db->writer();
    exec_ok(*w, "INSERT INTO folders(path, added_at) VALUES ('/data', 1)");
    exec_ok(*w, "PRAGMA user_version = 5");
  }
  auto again = Db::open(dir / "sorvik.db");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text().find("newer"), std::string::npos) << again.error().text();
  Connection c = raw(dir / "sorvik.db");
  EXPECT_EQ(q_int(c, "PRAGMA user_version"), 5);
  EXPECT_EQ(q_int(c, "SELECT COUNT(*) FROM folders"), 1);
}

// The version comes first: a newer file written by another program in rollback-journal mode is
// refused byte for byte as it was, with no log mode, no schema and no log file added.
TEST(DbOpen, NewerFileIsRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  const auto file = dir / "sorvik.db";
  {
    Connection c = raw(file);
    exec_ok(c, "CREATE TABLE other(x); INSERT INTO other VALUES (1); PRAGMA user_version = 9;");
  }
  const std::string before = sorvik::testing::read_file(file);
  auto db = Db::open(file);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().error_kind(), "db_newer");
  EXPECT_EQ(sorvik::testing::read_file(file), before);
  EXPECT_FALSE(std::filesystem::exists(dir / "sorvik.db-wal"));
}

TEST(DbOpen, FourthReaderWaitsForItsFirstChoiceAndNeverGetsTheWriter) {
  TempDir dir;
  auto db = open_ok(dir / "sorvik.db");
  ASSERT_TRUE(db);
  auto held1 = std::make_unique<ConnectionLock>(db->read_connection());
  auto held2 = std::make_unique<ConnectionLock>(db->read_connection());
  auto held3 = std::make_unique<ConnectionLock>(db->read_connection());
  std::atomic<bool> got{false};
  std::atomic<std::int64_t> query_only{-1};
  std::thread fourth([&] {
    auto r = db->read_connection();  // rotation: reader 0, held by held1
    got = true;
    query_only = r->query_int("PRAGMA query_only").value_or(-1);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  held2.reset();  // not its first choice: it keeps waiting
  held3.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  held1.reset();
  fourth.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(query_only.load(), 1);
}

}  // namespace
}  // namespace sorvik::db::test
