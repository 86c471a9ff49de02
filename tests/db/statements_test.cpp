// Folder, document, open-count and journal-position statements on a real database file. The
// name index is stood in for by a small recording link where a statement must consult it.
#include <map>
#include <vector>

#include "db/documents.h"
#include "db/folders.h"
#include "db/journal.h"
#include "db/name_index_link.h"
#include "db_test_support.h"

namespace sorvik::db::test {
namespace {

using sorvik::testing::TempDir;

// One loaded name index with a root, a folder id, its listed paths and its journal position.
class RecordingLink final : public NameIndexLink {
 public:
  // Ends with a slash wherever a test sets it, because covers() is a bare prefix test:
  // "/mnt/data/" leaves out "/mnt/database", while "/mnt/data" would take it in.
  std::string root;
  std::int64_t folder_id = 0;
  std::vector<std::string> listed;
  std::optional<JournalPosition> journal;
  std::vector<std::string> removed;
  std::vector<std::pair<std::string, std::int64_t>> nested;
  bool dirty = false;

  // The root itself counts as covered, since a string starts with itself. Code that must treat the
  // root differently from a folder below it has to tell them apart on its own.
  bool covers(std::string_view p) const { return p.starts_with(root); }
  std::optional<std::int64_t> covering_folder(std::string_view p) override {
    return covers(p) ? std::optional(folder_id) : std::nullopt;
  }
  // Reports one removed name for each covered path without looking at listed, so a test can see
  // this count in the caller's total even when the database holds no matching row.
  std::uint64_t remove_path_from_names(std::string_view p) override {
    if (!covers(p)) return 0;
    removed.emplace_back(p);
    return 1;
  }
  void register_nested_folder(std::string_view p, std::int64_t id) override { nested.emplace_back(std::string(p), id); }
  // Needs an exact match in listed; lying under root is not enough. That is how a file gone from
  // the index is told apart from one still in it.
  std::optional<std::int64_t> indexed_file_folder(std::string_view p) override {
    for (const auto& l : listed)
      if (l == p) return folder_id;
    return std::nullopt;
  }
  // The flag is true for this folder even when journal is empty, so a loaded index without a
  // position differs from an index that is not loaded.
  LoadedJournal loaded_journal(std::int64_t id) override {
    if (id != folder_id) return {};
    return {true, journal};
  }
  // The result says whether this link holds the folder, not whether the position changed. A
  // mismatch with expected leaves journal and dirty alone and still returns true.
  bool update_loaded_journal(std::int64_t id, const std::optional<JournalPosition>& expected,
                             const std::optional<JournalPosition>& next) override {
    if (id != folder_id) return false;
    if (journal == expected) {
      journal = next;
      dirty = true;
    }
    return true;
  }
};

// Each test gets a fresh fixture object, hence its own temporary directory and empty database. Ids
// therefore start over, which the tests that expect id 1 rely on.
class Statements : public ::testing::Test {
 protected:
  void SetUp() override { db = open_ok(dir / "sorvik.db"); }
  // The link is registered outside the fixture, so it would outlive the test and answer for the
  // next one's paths if it were not cleared here.
  void TearDown() override { set_name_index_link(nullptr); }

  // A failed insert is recorded but does not stop the test; the caller goes on with -1 as the id.
  // The error text is read only on failure, as the assertion evaluates its message only then.
  std::int64_t add_folder(const std::string& path) {
    auto id = insert_folder(*db, path);
    EXPECT_TRUE(id) << id.error().text();
    return id.value_or(-1);
  }
  // Every entry gets the same stamps and its full path as its name. The ASSERT leaves only this
  // helper, so a test continues after a failed write.
  void add_docs(std::int64_t folder, const std::vector<std::string>& paths) {
    std::vector<DocEntry> entries;
    for (const auto& p : paths) entries.push_back({p, "txt", p, "body", 5, 5, 1, true, false});
    auto n = write_document_batch(*db, folder, entries);
    ASSERT_TRUE(n) << n.error().text();
  }
  // Sorted in the inner query so the joined string can be compared directly. With no rows,
  // group_concat yields NULL, which the root test expects to see as "<null>". It takes its own
  // writer, and the tests call it only while holding none themselves.
  std::string doc_paths() {
    auto w = db->writer();
    return q_text(*w, "SELECT group_concat(path, ',') FROM (SELECT path FROM documents ORDER BY path)");
  }
  std::int64_t fts_rows() {
    auto w = db->writer();
    return q_int(*w, "SELECT COUNT(*) FROM doc_fts");
  }

  ClockGuard clock;
  // Declared before db, so it is destroyed after it: the fixture drops its hold on the database
  // before the directory goes.
  TempDir dir;
  std::shared_ptr<Db> db;
};

TEST_F(Statements, FoldersRegisterOnceAndListNewestFirst) {
  clock->unix_now = 100;
  const auto a = add_folder("/home/u/docs");
  clock->unix_now = 200;
  const auto b = add_folder("/home/u/Docs");  // a different folder: paths compare byte for byte
  clock->unix_now = 300;
  // Registering a known path returns the existing id. The clock reads 300 here, yet the row below
  // still shows 100, so a repeat neither adds a row nor refreshes the time.
  EXPECT_EQ(add_folder("/home/u/docs"), a);
  auto rows = query_folders(*db);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], (FolderRow{b, "/home/u/Docs", 200, false}));
  EXPECT_EQ((*rows)[1], (FolderRow{a, "/home/u/docs", 100, false}));

  ASSERT_TRUE(set_needs_reindex(*db, a, true));
  ASSERT_TRUE(set_last_cache_ts(*db, a, 77));
  ASSERT_TRUE(set_needs_reindex(*db, 999, true));  // an unknown id is not an error
  // Index 1 is folder a, because b was added later and comes first.
  EXPECT_TRUE(query_folders(*db)->at(1).needs_reindex);
  EXPECT_EQ(folder_path_by_id(*db, b), "/home/u/Docs");
  EXPECT_EQ(folder_path_by_id(*db, 999), std::nullopt);
}

TEST_F(Statements, FolderInsideALoadedNameIndexIsCarvedOut) {
  auto link = std::make_shared<RecordingLink>();
  link->root = "/mnt/data/";
  // Has to be set before the folder exists, so it relies on the first insert getting id 1. The
  // link then names the new root folder itself as the covering one.
  link->folder_id = 1;  // the first folder of a fresh file
  set_name_index_link(link);
  EXPECT_EQ(add_folder("/mnt/data/"), 1);
  EXPECT_TRUE(link->nested.empty());  // the drive root itself: its own index
  const auto projects = add_folder("/mnt/data/projects");
  EXPECT_EQ(link->nested, (std::vector<std::pair<std::string, std::int64_t>>{{"/mnt/data/projects", projects}}));
  EXPECT_TRUE(link->removed.empty());  // its entries stay until its first job has written its rows
  add_folder("/srv/other");            // under no index
  EXPECT_EQ(link->nested.size(), 1u);
}

TEST_F(Statements, FolderOfAPathFromDocumentsThenFromTheNameIndex) {
  const auto f = add_folder("/home/u/docs");
  add_docs(f, {"/home/u/docs/a.txt"});
  EXPECT_EQ(folder_id_of_path(*db, "/home/u/docs/a.txt"), f);
  // No link is set yet and no document row has this path, so neither source can answer. The same
  // lookup succeeds below once the link lists the file.
  EXPECT_EQ(folder_id_of_path(*db, "/mnt/data/x.txt"), std::nullopt);
  auto link = std::make_shared<RecordingLink>();
  link->root = "/mnt/data/";
  link->folder_id = 42;
  link->listed = {"/mnt/data/x.txt"};
  set_name_index_link(link);
  EXPECT_EQ(folder_id_of_path(*db, "/mnt/data/x.txt"), 42);
  EXPECT_EQ(folder_id_of_path(*db, "/mnt/data/removed.txt"), std::nullopt);
}

TEST_F(Statements, SubtreeDeleteTakesExactlyTheSubtree) {
  const auto f = add_folder("/a");
  // The siblings sit on both sides of the subtree in byte order: '.' sorts just before '/' and '0'
  // just after it. "/a/b.txt" and "/a/b0" thus catch a range that is one step too wide at either
  // end.
  add_docs(f, {"/a/b", "/a/b/c", "/a/b/d/e.txt", "/a/bc", "/a/b0", "/a/b.txt", "/a/x"});
  {
    auto w = db->writer();
    // A search row with no document behind it. It must survive, which shows that the delete
    // removes search rows by the ids of the deleted documents and does not sweep up unmatched
    // ones.
    exec_ok(*w, "INSERT INTO doc_fts(rowid, title) VALUES (999, 'orphan')");
  }
  auto n = delete_path_prefix(*db, "/a/b/");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  // The folder's own row stays for its caller; siblings that merely share the prefix stay.
  EXPECT_EQ(doc_paths(), "/a/b,/a/b.txt,/a/b0,/a/bc,/a/x");
  // Removing a folder itself is its subtree plus its own row.
  const std::vector<std::string> own{"/a/b", "/a/missing"};
  // Only "/a/b" exists, so the missing path adds nothing to the count and is not an error.
  auto m = delete_document_by_path(*db, own);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, 1u);
  EXPECT_EQ(doc_paths(), "/a/b.txt,/a/b0,/a/bc,/a/x");
  EXPECT_EQ(fts_rows(), 5);  // four documents and the unrelated orphan
  // The fallback of 9 keeps an error from passing as the expected zero.
  EXPECT_EQ(delete_document_by_path(*db, std::vector<std::string>{}).value_or(9), 0u);
}

// The root's subtree is every row, as its prefix bounds say; an empty path is no subtree.
TEST_F(Statements, SubtreeDeleteOfTheRootTakesEverythingAndOfNothingNothing) {
  const auto f = add_folder("/a");
  add_docs(f, {"/a/b"});
  auto none = delete_path_prefix(*db, "");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(doc_paths(), "/a/b");
  for (const char* p : {"/", "///"}) {
    // On the first pass "/a/b" is still there from above and is overwritten, not duplicated, so
    // both passes start from exactly two rows.
    add_docs(f, {"/a/b", "/c"});
    auto n = delete_path_prefix(*db, p);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2u) << p;
    EXPECT_EQ(doc_paths(), "<null>") << p;
    EXPECT_EQ(fts_rows(), 0) << p;
  }
}

TEST_F(Statements, DeletionsTakePathsOutOfTheNameIndexFirst) {
  auto link = std::make_shared<RecordingLink>();
  link->root = "/mnt/data/";
  set_name_index_link(link);
  auto n = delete_path_prefix(*db, "/mnt/data/docs");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);  // the name entry, no rows
  EXPECT_EQ(link->removed, std::vector<std::string>{"/mnt/data/docs"});
}

TEST_F(Statements, FolderRowDeleteCascadesButKeepsOpenCounts) {
  const auto f = add_folder("/a");
  add_docs(f, {"/a/x"});
  auto w = db->writer();
  ASSERT_TRUE(save_folder_usn(*w, f, JournalPosition{7, 9}));
  exec_ok(*w, "INSERT INTO run_history VALUES ('/a/x', 2, 1)");
  // Plain SQL with no C++ helper involved, so the dependent rows can only go through the schema.
  // Open counts are keyed by path and have no folder to follow.
  exec_ok(*w, "DELETE FROM folders");
  EXPECT_EQ(q_int(*w, "SELECT COUNT(*) FROM documents"), 0);
  EXPECT_EQ(q_int(*w, "SELECT COUNT(*) FROM folder_usn"), 0);
  EXPECT_EQ(q_int(*w, "SELECT COUNT(*) FROM run_history"), 1);
}

TEST_F(Statements, StampsAndPresenceOfAFolder) {
  const auto f = add_folder("/a");
  const auto g = add_folder("/b");
  add_docs(f, {"/a/x", "/a/y"});
  auto stamps = folder_document_stamps(*db, f);
  ASSERT_TRUE(stamps);
  EXPECT_EQ(stamps->size(), 2u);
  // The pair holds the first and third of the numbers add_docs writes, 5 and 1.
  EXPECT_EQ(stamps->at("/a/x"), (std::pair<std::int64_t, std::int64_t>(5, 1)));
  EXPECT_TRUE(folder_has_documents(*db, f));
  EXPECT_FALSE(folder_has_documents(*db, g));
}

TEST_F(Statements, BatchWriteUpsertsByPathAndFillsNameAndNgrams) {
  const auto f = add_folder("/d");
  std::vector<DocEntry> first{{"/d/업무결산보고.docx", "docx", "업무결산보고.docx", "결산 보고서", 1, 0, 10, true, false}};
  ASSERT_TRUE(write_document_batch(*db, f, first));
  std::vector<DocEntry> again{{"/d/업무결산보고.docx", "docx", "업무결산보고.docx", "새 내용", 2, 0, 11, true, false},
                              {"/d/sub", "", "sub", "", 3, 0, 0, false, true}};
  ASSERT_TRUE(write_document_batch(*db, f, again));
  auto w = db->writer();
  EXPECT_EQ(q_int(*w, "SELECT COUNT(*) FROM documents"), 2);
  // The id is still 1 after the second write, so the row was updated in place. The search row
  // shares that id, and a replaced row with a new id would break the link between them.
  EXPECT_EQ(q_text(*w, "SELECT id || ' ' || name || ' ' || mtime FROM documents WHERE path = '/d/업무결산보고.docx'"),
            "1 업무결산보고.docx 2");
  // Two-character pieces are cut within each word: "내용" is one piece, and the single character "새"
  // is kept as it is. Nothing of the first write's text remains.
  EXPECT_EQ(q_text(*w, "SELECT content_ng FROM doc_fts WHERE rowid = 1"), "새 내용");
  // The pieces do not cross the dot: "보고" ends the first run and "do" starts the next.
  EXPECT_EQ(q_text(*w, "SELECT title_ng FROM doc_fts WHERE rowid = 1"), "업무 무결 결산 산보 보고 do oc cx");
  // "산보" spans the middle of an unspaced name, so it is found only through the pieces.
  EXPECT_EQ(q_int(*w, "SELECT rowid FROM doc_fts WHERE doc_fts MATCH 'title_ng:\"산보\"'"), 1);
  EXPECT_EQ(q_int(*w, "SELECT is_dir FROM documents WHERE path = '/d/sub'"), 1);
}

TEST_F(Statements, BatchWriteOfAnUnknownFolderWritesNothing) {
  std::vector<DocEntry> docs{{"/x/a", "", "a", "", 1, 0, 1, false, false}};
  EXPECT_FALSE(write_document_batch(*db, 12345, docs));
  // The search table is checked as well, so a rejected batch must leave no row there either.
  EXPECT_EQ(fts_rows(), 0);
}

// ---- open counts ----

struct MoveCase {
  const char* name;
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> before;
  std::string from, to;
  // Counts the rows moved, including those merged into an existing target, but not the untouched
  // target rows.
  std::uint64_t written;
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> after;  // path -> (count, last_run)
};

class MoveRunHistory : public Statements, public ::testing::WithParamInterface<MoveCase> {};

// Rows are inserted directly, moved, and the whole table is then compared, so a lost, doubled or
// stray row fails as surely as a wrong sum.
TEST_P(MoveRunHistory, MovesSumsAndLosesNoCount) {
  const MoveCase& mc = GetParam();
  {
    auto w = db->writer();
    for (const auto& [p, c, t] : mc.before) {
      auto st = w->prepare("INSERT INTO run_history VALUES (?1, ?2, ?3)");
      st->bind(1, p).bind(2, c).bind(3, t);
      ASSERT_TRUE(st->run());
    }
  }
  auto n = move_run_history(*db, mc.from, mc.to);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, mc.written);
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> after;
  auto w = db->writer();
  auto stmt = w->prepare("SELECT path, count, last_run FROM run_history");
  while (stmt->step().value_or(false)) after[stmt->column_text(0)] = {stmt->column_int(1), stmt->column_int(2)};
  EXPECT_EQ(after, mc.after);
}

// On a collision counts add up and the later time wins: (2, 50) and (5, 20) give (7, 50). "/d/결산"
// is 5 characters but 9 bytes; cutting 9 characters off its child would leave "txt" instead of
// "/보고.txt". In the overlapping moves a target may itself be a source: "/d/a" lands on "/d/a/b"
// with count 1, not 3, because the old "/d/a/b" moves on to "/d/a/b/b". Moving onto itself must
// not double a count.
INSTANTIATE_TEST_SUITE_P(
    Cases, MoveRunHistory,
    ::testing::Values(
        MoveCase{"RenameSumsOnCollision",
                 {{"/d/A", 3, 10}, {"/d/A/x.txt", 2, 50}, {"/d/B/x.txt", 5, 20}, {"/d/Ab", 1, 1}},
                 "/d/A/", "/d/B", 2,
                 {{"/d/B", {3, 10}}, {"/d/B/x.txt", {7, 50}}, {"/d/Ab", {1, 1}}}},
        MoveCase{"CountsCharactersNotBytes",
                 {{"/d/결산", 1, 1}, {"/d/결산/보고.txt", 4, 2}},
                 "/d/결산", "/d/정산", 2,
                 {{"/d/정산", {1, 1}}, {"/d/정산/보고.txt", {4, 2}}}},
        MoveCase{"IntoItsOwnSubfolder",
                 {{"/d/a", 1, 1}, {"/d/a/b", 2, 2}, {"/d/a/x", 3, 3}},
                 "/d/a", "/d/a/b", 3,
                 {{"/d/a/b", {1, 1}}, {"/d/a/b/b", {2, 2}}, {"/d/a/b/x", {3, 3}}}},
        MoveCase{"UpToItsParent",
                 {{"/d/a/b", 1, 1}, {"/d/a/b/b/c", 5, 5}, {"/d/a", 2, 9}},
                 "/d/a/b", "/d/a", 2,
                 {{"/d/a", {3, 9}}, {"/d/a/b/c", {5, 5}}}},
        MoveCase{"OntoItself",
                 {{"/d/a", 1, 1}, {"/d/a/x", 2, 2}},
                 "/d/a", "/d/a/", 2,
                 {{"/d/a", {1, 1}}, {"/d/a/x", {2, 2}}}},
        MoveCase{"OnlySeparatorsMovesNothing",
                 {{"/d/a", 1, 1}},
                 "///", "/e", 0,
                 {{"/d/a", {1, 1}}}}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST_F(Statements, RunCountRowReader) {
  {
    auto w = db->writer();
    exec_ok(*w, "INSERT INTO run_history VALUES ('/a', 2, 1), ('/b', 0, 1), ('/c', 5, 1)");
  }
  auto r = db->read_connection();
  auto stmt = r->prepare(RUN_COUNTS_SQL);
  ASSERT_TRUE(stmt);
  auto rows = load_run_counts(*stmt);
  // Sorted here so the comparison does not depend on the order the query returns.
  std::sort(rows.begin(), rows.end());
  // "/b" is absent: a count of zero is left out of the result.
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::int64_t>>{{"/a", 2}, {"/c", 5}}));
}

// ---- journal positions ----

TEST_F(Statements, JournalPositionInTheTableIsCompareAndSet) {
  const auto f = add_folder("/mnt/data/");
  // Stored as a signed 64-bit integer, this id turns negative, as the check on the raw column
  // shows, and must come back as the same unsigned value.
  const JournalPosition j100{1ull << 63 | 5, 100};  // an id past the signed range
  EXPECT_EQ(saved_journal_position(*db, f), std::nullopt);
  update_saved_journal_position(*db, f, std::nullopt, j100);
  EXPECT_EQ(saved_journal_position(*db, f), j100);
  // Expecting no position fails once one is saved. The call reports nothing, so the unchanged
  // value has to be read back.
  update_saved_journal_position(*db, f, std::nullopt, JournalPosition{1, 1});  // no longer matches
  EXPECT_EQ(saved_journal_position(*db, f), j100);
  {
    auto w = db->writer();
    EXPECT_LT(q_int(*w, "SELECT journal_id FROM folder_usn"), 0);
  }
  const JournalPosition j250{j100.journal_id, 250};
  // The journal id matches but 90 is not the saved 100, so both parts must agree before the
  // position moves to 250.
  update_saved_journal_position(*db, f, JournalPosition{j100.journal_id, 90}, j250);
  EXPECT_EQ(saved_journal_position(*db, f), j100);
  update_saved_journal_position(*db, f, j100, j250);
  EXPECT_EQ(saved_journal_position(*db, f), j250);
  // An empty next position deletes the row instead of storing a blank one, as the row count below
  // confirms.
  update_saved_journal_position(*db, f, j250, std::nullopt);
  EXPECT_EQ(saved_journal_position(*db, f), std::nullopt);
  auto w = db->writer();
  EXPECT_EQ(q_int(*w, "SELECT COUNT(*) FROM folder_usn"), 0);
  EXPECT_FALSE(save_folder_usn(*w, 999, j100));  // no such folder
}

TEST_F(Statements, JournalPositionOfALoadedIndexStaysInTheIndex) {
  const auto f = add_folder("/mnt/data/");
  {
    auto w = db->writer();
    // Deliberately different from the link's position, so the checks below can tell which of the
    // two places was read or written.
    ASSERT_TRUE(save_folder_usn(*w, f, JournalPosition{1, 10}));
  }
  auto link = std::make_shared<RecordingLink>();
  link->root = "/mnt/data/";
  link->folder_id = f;
  link->journal = JournalPosition{2, 20};
  set_name_index_link(link);
  EXPECT_EQ(saved_journal_position(*db, f), (JournalPosition{2, 20}));
  update_saved_journal_position(*db, f, JournalPosition{2, 20}, JournalPosition{2, 30});
  EXPECT_EQ(link->journal, (JournalPosition{2, 30}));
  EXPECT_TRUE(link->dirty);
  auto w = db->writer();
  // The table keeps its old 10 while the index moved to 30: with a loaded index, the update does
  // not reach the table.
  EXPECT_EQ(q_int(*w, "SELECT usn FROM folder_usn"), 10);
}

}  // namespace
}  // namespace sorvik::db::test
