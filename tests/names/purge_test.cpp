// The purge of superseded documents rows against a real database file, while the monthly
// vacuum of the maintenance pass works on the same file through the application's handle.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/clock.h"
#include "core/process.h"
#include "db/db.h"
#include "db/documents.h"
#include "db/folders.h"
#include "db/maintenance.h"
#include "names/purge.h"
#include "names/registry.h"
#include "support/store_fixture.h"
#include "support/testing.h"

namespace sorvik::names {
namespace {

using sorvik::testing::TempDir;

// Standard error goes to a file while the object lives, so that a test can wait for the lines
// the purge thread writes.
class StderrToFile {
 public:
  explicit StderrToFile(const std::filesystem::path& file) : file_(file) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrToFile() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;

  std::string text() const { return sorvik::testing::read_file(file_); }
  // Polls every 50 ms for at most 60 s until the text holds `line`.
  bool wait_for(const std::string& line) const {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (text().find(line) == std::string::npos) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

 private:
  std::filesystem::path file_;
  int saved_ = -1;
};

class PurgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Db::open(dir_ / "sorvik.db");
    ASSERT_TRUE(opened) << opened.error().text();
    db_ = *opened;
  }
  void TearDown() override { clear_name_indexes(); }

  // A folder served by a name store whose documents rows (with their text) are left over.
  std::int64_t folder_with_rows(const std::string& root, int rows) {
    const auto id = db::insert_folder(*db_, root);
    EXPECT_TRUE(id);
    std::vector<db::DocEntry> old;
    for (int i = 0; i < rows; ++i) {
      db::DocEntry d;
      d.path = root + "old/" + std::to_string(i) + ".txt";
      d.title = std::to_string(i);
      d.content = "superseded text of a document that the name store now answers for " + std::to_string(i);
      d.has_content = true;
      old.push_back(std::move(d));
    }
    EXPECT_TRUE(db::write_document_batch(*db_, *id, old));
    register_name_index(std::make_shared<NameIndex>(*id, testing::make_store({{"a.txt"}}, root), std::nullopt));
    return *id;
  }

  std::int64_t rows_of(std::int64_t folder) {
    auto r = db_->read_connection();
    return r->query_int("SELECT count(*) FROM documents WHERE folder_id = " + std::to_string(folder)).value_or(-1);
  }

  static std::string purged_line(std::int64_t folder) {
    return "[names] old SQLite rows purged folder_id=" + std::to_string(folder) + "\n";
  }

  TempDir dir_;
  std::shared_ptr<db::Db> db_;
};

TEST_F(PurgeTest, FinishesWhileTheVacuumRuns) {
  const auto folder = folder_with_rows("/mnt/c/", 40000);
  ASSERT_EQ(rows_of(folder), 40000);

  // The vacuum step of the maintenance pass, over and over, returning the pages the purge frees
  // in short write transactions of its own, while the purge deletes.
  std::atomic<bool> stop{false};
  std::atomic<int> vacuums{0};
  std::thread vacuum([&] {
    while (!stop.load()) {
      (void)db_->vacuum_maintenance();
      vacuums.fetch_add(1);
    }
  });
  {
    StderrToFile err(dir_ / "stderr.txt");
    purge_old_rows(db_, folder);
    EXPECT_TRUE(err.wait_for(purged_line(folder)));
    EXPECT_EQ(err.text().find("stopped"), std::string::npos) << err.text();
  }
  stop.store(true);
  vacuum.join();
  EXPECT_GT(vacuums.load(), 0);
  EXPECT_EQ(rows_of(folder), 0);
  auto r = db_->read_connection();
  EXPECT_EQ(r->query_int("SELECT count(*) FROM doc_fts").value_or(-1), 0);
}

// A clock whose every reading is 11 minutes after the last one and whose sleeps end at once:
// a purge that meets a busy database gives up at its second try.
class RushingClock : public Clock {
 public:
  std::int64_t now_unix() const override { return 1'700'000'000; }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::time_point{} + std::chrono::minutes(11) * ++readings_;
  }
  void sleep_for(std::chrono::milliseconds) override {}

 private:
  mutable std::atomic<int> readings_{0};
};

TEST_F(PurgeTest, GivesUpOnADatabaseBusyForTooLongSaysWhyAndResumesAtTheNextStart) {
  static TempDir data;
  if (!APP_DATA_DIR.get()) APP_DATA_DIR.set(data.path());
  const auto folder = folder_with_rows("/mnt/d/", 40000);
  const std::string stop = "[names] purge of old SQLite rows stopped folder_id=" + std::to_string(folder) + ": ";
  {
    StderrToFile err(dir_ / "stderr.txt");
    RushingClock rushing;
    set_clock_for_testing(&rushing);
    {
      // Once the purge has begun, another program holds the file for longer than it waits.
      auto other = db::Connection::open(db_->path());
      ASSERT_TRUE(other);
      ASSERT_TRUE(other->exec("PRAGMA busy_timeout = 5000"));
      purge_old_rows(db_, folder);
      while (rows_of(folder) == 40000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
      EXPECT_TRUE(err.wait_for(stop));
      EXPECT_TRUE(err.wait_for(purged_line(folder)));  // the thread's last line
      ASSERT_TRUE(other->exec("ROLLBACK"));
    }
    set_clock_for_testing(nullptr);
    EXPECT_NE(err.text().find("; it resumes at the next start\n"), std::string::npos) << err.text();
    EXPECT_NE(sorvik::testing::read_file(*APP_DATA_DIR.get() / "crash.log").find(stop), std::string::npos);
  }
  const auto left = rows_of(folder);
  EXPECT_GT(left, 0);
  EXPECT_LT(left, 40000);

  // The next start's load starts the purge again, and it finishes.
  StderrToFile err(dir_ / "stderr-2.txt");
  purge_old_rows(db_, folder);
  EXPECT_TRUE(err.wait_for(purged_line(folder)));
  EXPECT_EQ(rows_of(folder), 0);
}

}  // namespace
}  // namespace sorvik::names
