// The network-folder poller, one cycle at a time with injected time, on a temporary folder
// marked as a network share and a real database: adds, renames, changes and deletes; walk
// errors and empty listings that keep rows; paths held by another folder; rows with text.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/clock.h"
#include "indexer/indexer_fixture.h"
#include "indexer/nas_poller.h"
#include "names/edit.h"
#include "platform/bounded_io/bounded_io.h"

namespace sorvik::indexer::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Unix time stands still at a chosen second; sleeps are recorded, not slept.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(std::int64_t now) : now_(now) {}
  std::int64_t now_unix() const override { return now_; }
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds d) override { sleeps.push_back(d); }
  std::vector<std::chrono::milliseconds> sleeps;

 private:
  std::int64_t now_;
};

class NasPollerTest : public IndexerTest {
 protected:
  void SetUp() override {
    IndexerTest::SetUp();
    id_ = register_folder(root_text());
    set_clock_for_testing(&clock_);
  }
  void TearDown() override {
    set_clock_for_testing(nullptr);
    IndexerTest::TearDown();
  }

  std::size_t cycle() {
    shell_->clear();
    return poll_cycle(*state_->db, shell_.get());
  }
  std::int64_t rows_of(const std::string& rel) {
    return q_int(fmt::format("SELECT COUNT(*) FROM documents WHERE path = '{}'", (root() / rel).string()));
  }
  std::string row(const std::string& rel) {
    auto r = state_->db->read_connection();
    auto st = r->prepare(
        "SELECT d.ext, f.title, d.has_content, d.indexed_at, f.content FROM documents d JOIN doc_fts f "
        "ON f.rowid = d.id WHERE d.path = ?1");
    EXPECT_TRUE(st);
    st->bind(1, (root() / rel).string());
    if (!st->step().value_or(false)) return "none";
    return fmt::format("{}|{}|{}|{}|{}", st->column_text(0), st->column_text(1), st->column_int(2), st->column_int(3),
                       st->column_text(4));
  }

  FixedClock clock_{1'800'000'000};
  ScopedNetworkFolder share_{root_text()};
  std::int64_t id_ = 0;
};

TEST_F(NasPollerTest, EachCycleAppliesAddsChangesRenamesAndDeletesByNameAndMetadata) {
  write_file(root() / "Report.PDF", "%PDF not read");
  write_file(root() / "a.txt", "alpha");
  write_file(root() / "sub" / "b.txt", "beta");
  write_file(root() / ".hidden.txt", "left out like the indexing job leaves it out");
  // A local folder and a share that is not reachable are passed over.
  write_file(dir_.path() / "local" / "l.txt", "local");
  register_folder((dir_.path() / "local").string());
  register_folder((root() / "offline").string());  // on the share, but not there

  EXPECT_EQ(cycle(), 1u);
  EXPECT_EQ(shell_->payloads("watcher-change"), changes(id_, 3, 0));
  EXPECT_EQ(row("Report.PDF"), "pdf|Report|0|1800000000|");
  EXPECT_EQ(row("sub/b.txt"), "txt|b|0|1800000000|");
  EXPECT_EQ(rows_of(".hidden.txt"), 0);
  EXPECT_EQ(q_int("SELECT COUNT(*) FROM documents"), 3);

  EXPECT_EQ(cycle(), 1u);  // nothing changed: nothing written or sent
  EXPECT_TRUE(shell_->events().empty());

  fs::rename(root() / "a.txt", root() / "c.txt");
  fs::remove(root() / "Report.PDF");
  write_file(root() / "sub" / "b.txt", "beta, now longer");
  write_file(root() / "d.txt", "delta");
  ASSERT_TRUE(cycle());
  EXPECT_EQ(shell_->payloads("watcher-change"), changes(id_, 3, 2));  // c, d, b written; a, Report gone
  EXPECT_EQ(rows_of("a.txt"), 0);
  EXPECT_EQ(rows_of("c.txt"), 1);

  const timeval old_times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimes((root() / "d.txt").c_str(), old_times), 0);  // a new time alone is a change
  ASSERT_TRUE(cycle());
  EXPECT_EQ(shell_->payloads("watcher-change"), changes(id_, 1, 0));
}

TEST_F(NasPollerTest, RowsStayWhenTheWalkHadErrorsOrTheShareListsEmpty) {
  write_file(root() / "a.txt", "alpha");
  write_file(root() / "locked" / "x.txt", "locked");
  ASSERT_EQ(cycle(), 1u);
  fs::remove(root() / "a.txt");
  write_file(root() / "new.txt", "new");

  // Root reads every folder: the cycle runs in a child that has become an ordinary user.
  ASSERT_EQ(::chmod((root() / "locked").c_str(), 0), 0);
  for (const auto& p : {dir_.path(), root()}) ASSERT_EQ(::chmod(p.c_str(), 0777), 0);
  for (const char* f : {"sorvik.db", "sorvik.db-wal", "sorvik.db-shm"}) (void)::chmod((dir_.path() / f).c_str(), 0666);
  // The share is listed by file-call helpers: the child starts its own, as the ordinary user,
  // instead of borrowing the idle ones of this process (which run as root).
  bounded_io::set_helper_program("/proc/self/exe");
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    auto db = db::Db::open(dir_.path() / "sorvik.db");
    if (!db) _exit(3);
    const PollCounts c = poll_network_folder(**db, nullptr, id_, root_text(), 1'800'000'100);
    _exit(c.walk_errors && c.added == 1 && c.removed == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(::chmod((root() / "locked").c_str(), 0755), 0);
  EXPECT_EQ(rows_of("new.txt"), 1);   // written all the same
  EXPECT_EQ(rows_of("a.txt"), 1);     // not deleted on the strength of a partial walk
  EXPECT_EQ(rows_of("locked/x.txt"), 1);

  // A share that lists as empty (a dropped mount shows its bare mount point) keeps its rows.
  fs::remove_all(root());
  fs::create_directories(root());
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(cycle(), 1u);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(fmt::format("[nas_poller] folder_id={} listed empty — delete phase skipped", id_)),
            std::string::npos)
      << err;
  EXPECT_EQ(q_int("SELECT COUNT(*) FROM documents"), 3);
  EXPECT_TRUE(shell_->events().empty());
}

TEST_F(NasPollerTest, PathsOfAnotherFolderAndRowsWithTextAreLeftToTheirOwners) {
  write_file(root() / "dup.txt", "held by another folder");
  write_file(root() / "cached.txt", "changed on the share");
  write_file(root() / "plain.txt", "plain");
  // dup.txt is stored under another registered folder; cached.txt holds text a NAS cache gave.
  const auto other = register_folder((dir_.path() / "elsewhere").string());
  db::DocEntry dup;
  dup.path = (root() / "dup.txt").string();
  dup.title = "dup";
  ASSERT_TRUE(names::upsert_documents(*state_->db, other, std::span(&dup, 1)));
  db::DocEntry cached;
  cached.path = (root() / "cached.txt").string();
  cached.title = "cached";
  cached.content = "words from the cache";
  cached.has_content = true;
  cached.mtime = 1;
  ASSERT_TRUE(names::upsert_documents(*state_->db, id_, std::span(&cached, 1)));

  ASSERT_EQ(cycle(), 1u);
  // plain.txt is written in the same transaction as the two that are left alone.
  EXPECT_EQ(shell_->payloads("watcher-change"), changes(id_, 1, 0));
  EXPECT_EQ(q_int(fmt::format("SELECT folder_id FROM documents WHERE path = '{}'", dup.path)), other);
  EXPECT_EQ(content_hits("cache"), std::vector<std::string>{cached.path});
  EXPECT_EQ(q_int(fmt::format("SELECT mtime FROM documents WHERE path = '{}'", cached.path)), 1);
  EXPECT_EQ(q_int(fmt::format("SELECT needs_reindex FROM folders WHERE id = {}", id_)), 1);
}

TEST_F(NasPollerTest, TheFirstCycleWaitsAMinuteAndEachNextFiveMinutesAfterTheLastEnded) {
  int cycles = 0;
  nas_poller(state_->db, shell_, [&] { return ++cycles > 2; });
  EXPECT_EQ(clock_.sleeps, (std::vector<std::chrono::milliseconds>{60s, 300s, 300s}));
}

}  // namespace
}  // namespace sorvik::indexer::test
