// The database-wide commands on a real database: emptying the index, clearing open counts and
// the checkpoint.
#include "core/app_state.h"
#include "core/process.h"
#include "db/commands.h"
#include "db/documents.h"
#include "db/folders.h"
#include "db/journal.h"
#include "db/name_index_link.h"
#include "db_test_support.h"

namespace sorvik::db::test {
namespace {

using sorvik::testing::TempDir;

// Plays the loaded name indexes: it reports the ids a test puts in and records each removal in
// call order, without changing ids.
class LoadedIndexes final : public NameIndexLink {
 public:
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> removed;
  std::vector<std::int64_t> name_index_folder_ids() override { return ids; }
  void remove_name_index(std::int64_t id) override { removed.push_back(id); }
};

class Commands : public ::testing::Test {
 protected:
  void SetUp() override { state.db = open_ok(dir / "sorvik.db"); }
  // The link and the two job flags live outside the fixture's state and would leak into the next
  // test; a cancel flag left set would break the empty-database test.
  void TearDown() override {
    set_name_index_link(nullptr);
    INDEX_JOB_RUNNING = false;
    INDEX_JOB_CANCEL = false;
  }
  // The writer is held only until the return, so a test can call this between commands. The table
  // name is pasted into the SQL, so pass only fixed names.
  std::int64_t count(const std::string& table) {
    auto w = state.db->writer();
    return q_int(*w, "SELECT COUNT(*) FROM " + table);
  }

  TempDir dir;
  AppState state;
};

TEST_F(Commands, ResetIndexEmptiesEverythingAndStopsTheRest) {
  const auto f = insert_folder(*state.db, "/home/u/docs").value();
  const auto root = insert_folder(*state.db, "/mnt/data/").value();
  std::vector<DocEntry> docs{{"/home/u/docs/a.txt", "txt", "a.txt", "alpha", 1, 1, 1, true, false}};
  ASSERT_TRUE(write_document_batch(*state.db, f, docs));
  {
    auto w = state.db->writer();
    ASSERT_TRUE(save_folder_usn(*w, root, JournalPosition{1, 2}));
    exec_ok(*w, "INSERT INTO run_history VALUES ('/home/u/docs/a.txt', 3, 1)");
  }
  // One watched folder; its watcher stops when the map lets go of it.
  int stopped = 0;
  // A shared_ptr made from nullptr with a deleter still runs that deleter when its last owner
  // goes, so stopped counts the release without a real watcher.
  state.watchers->entries[f] =
      std::shared_ptr<watcher::WatcherEntry>(nullptr, [&](watcher::WatcherEntry*) { ++stopped; });
  auto link = std::make_shared<LoadedIndexes>();
  // Only root is reported as loaded, although two folders exist. The removals expected below must
  // therefore follow this list and not the folders table.
  link->ids = {root};
  set_name_index_link(link);
  // With a job marked as running, the reset has to ask it to cancel; the next test covers the idle
  // case.
  INDEX_JOB_RUNNING = true;

  ASSERT_TRUE(reset_index(state));
  for (const char* t : {"folders", "documents", "doc_fts", "run_history", "folder_usn"}) EXPECT_EQ(count(t), 0) << t;
  EXPECT_EQ(stopped, 1);
  EXPECT_TRUE(state.watchers->entries.empty());
  EXPECT_EQ(link->removed, std::vector<std::int64_t>{root});
  EXPECT_TRUE(INDEX_JOB_CANCEL.load());
}

TEST_F(Commands, ResetIndexOfAnEmptyDatabase) {
  ASSERT_TRUE(reset_index(state));
  EXPECT_EQ(count("folders"), 0);
  EXPECT_FALSE(INDEX_JOB_CANCEL.load());  // no job was running
}

TEST_F(Commands, ResetRunCountsClearsOneExactPathOrAll) {
  struct Case {
    std::optional<std::string> path;
    const char* left;
  };
  // An empty string is a path like any other, and only nullopt means all. Clearing "/a" keeps the
  // empty path, hence the leading comma, and also "/a/x" and "/A", so neither prefixes nor letter
  // case may match. With no rows left, group_concat yields NULL, which q_text shows as "<null>".
  const Case cases[] = {
      {std::string(""), "/a,/a/x,/A"},
      {std::string("/a"), ",/a/x,/A"},
      {std::nullopt, "<null>"},
  };
  for (const auto& c : cases) {
    {
      auto w = state.db->writer();
      // Each case starts again from the same four rows, inserted in the order the check reads them
      // back.
      exec_ok(*w, "DELETE FROM run_history; INSERT INTO run_history VALUES ('', 1, 1), ('/a', 1, 1), ('/a/x', 1, 1), ('/A', 1, 1)");
    }
    ASSERT_TRUE(reset_run_counts(state, c.path));
    auto w = state.db->writer();
    EXPECT_EQ(q_text(*w, "SELECT group_concat(path, ',') FROM (SELECT path FROM run_history ORDER BY rowid)"), c.left)
        << c.path.value_or("null");
  }
  // A path without a row counts as success, not as an error.
  ASSERT_TRUE(reset_run_counts(state, std::string("/nothing")));
}

TEST_F(Commands, CheckpointSucceeds) { EXPECT_TRUE(checkpoint_db(state)); }

}  // namespace
}  // namespace sorvik::db::test
