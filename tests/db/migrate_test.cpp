// Migrations of older layouts (built from the SQL fixtures in tests/fixtures/db): each one
// ends at version 4 with the same search columns as a fresh index, and a run killed between
// batches of the resumable jobs resumes where it stopped and finishes.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include "db/documents.h"
#include "db/functions.h"
#include "db/migrate.h"
#include "db_test_support.h"
#include "paths/paths.h"
#include "platform/mounts/mounts.h"
#include "support/earlier_full_text.h"

namespace sorvik::db::test {
namespace {

using sorvik::testing::TempDir;

// Builds an old database file from a fixture script (the n-gram functions are available to
// the script, as they were to the program that wrote the file).
void build_fixture(const std::filesystem::path& db_path, const std::string& fixture) {
  Connection c = raw(db_path);
  ASSERT_TRUE(register_ngram_functions(c));
  ASSERT_TRUE(register_sql_functions(c));
  exec_ok(c, sorvik::testing::read_file(std::filesystem::path(SORVIK_FIXTURES) / "db" / fixture));
}

void earlier_full_text_table(Connection& c) {
  auto st = sorvik::db::testing::make_earlier_full_text_table(c);
  ASSERT_TRUE(st) << st.error().text();
}

const std::vector<DocEntry>& fixture_docs() {
  static const std::vector<DocEntry> docs = {
      {"/mnt/data/sub/업무결산보고.docx", "docx", "업무결산보고.docx", "결산 보고서 Report 2024", 1000, 1000, 10, true,
       false},
      {"/mnt/data/sub/Report 2024.txt", "txt", "Report 2024.txt", "カタカナtest plain", 1001, 1001, 20, true, false},
      {"/mnt/data/sub/abc결산.md", "md", "abc결산.md", "", 1002, 1002, 30, true, false},
  };
  return docs;
}

// The columns a search reads, one text per document.
std::vector<std::string> search_columns(Connection& c) {
  std::vector<std::string> out;
  auto stmt = c.prepare(
      "SELECT d.id, d.path, d.name, d.ext, d.mtime, d.size, f.title, f.content, f.title_ng, f.content_ng "
      "FROM documents d JOIN doc_fts f ON f.rowid = d.id ORDER BY d.id");
  EXPECT_TRUE(stmt);
  if (!stmt) return out;
  while (stmt->step().value_or(false)) {
    std::string row;
    for (int i = 0; i < 10; ++i) row += (stmt->column_is_null(i) ? "<null>" : stmt->column_text(i)) + "|";
    out.push_back(row);
  }
  return out;
}

std::vector<std::string> fresh_search_columns(const TempDir& dir) {
  auto db = open_ok(dir / "fresh.db");
  {
    auto w = db->writer();
    exec_ok(*w,
            "INSERT INTO folders(id, path, added_at) VALUES (1, '/mnt/data/', 100), "
            "(2, '//nas/share/', 101), (3, '/mnt/data/sub', 102)");
  }
  auto n = write_document_batch(*db, 3, fixture_docs());
  EXPECT_TRUE(n) << n.error().text();
  auto w = db->writer();
  return search_columns(*w);
}

MigrationOptions quick() {
  MigrationOptions o;
  o.pause = std::chrono::milliseconds(0);
  o.fts_step_time = std::chrono::milliseconds(0);  // steps of fts_rows, whatever they take
  return o;
}

struct LayoutCase {
  const char* fixture;
  bool title_job;      // "pending_title_ngrams" after the open
  bool names_pending;  // "pending_names" after the open
  bool flags_roots;    // the migration flags local drive roots for re-indexing
};

class OlderLayout : public ::testing::TestWithParam<LayoutCase> {};

// A mount point of a local volume on this machine, written in folder form ("/" when that is
// one); empty when the machine shows none.
std::string local_mount_point_in_folder_form() {
  for (const auto& m : mounts::read_mount_table()) {
    if (mounts::drive_form(m.mount_point)) return paths::trim_trailing_separators(m.mount_point);
  }
  return {};
}

TEST_P(OlderLayout, MigratesToTheFreshLayout) {
  const LayoutCase& lc = GetParam();
  TempDir dir;
  build_fixture(dir / "old.db", lc.fixture);
  // The mount table decides what a drive root is: the fixture's "/mnt/data/" is mounted nowhere
  // here, so only a real mount point, stored in folder form, is flagged.
  const std::string mount_point = local_mount_point_in_folder_form();
  if (!mount_point.empty()) {
    Connection c = raw(dir / "old.db");
    exec_ok(c, "INSERT INTO folders(id, path, added_at) VALUES (9, '" + mount_point + "', 103)");
  }
  const bool flagged = lc.flags_roots && !mount_point.empty();

  auto db = open_ok(dir / "old.db");
  ASSERT_TRUE(db);
  {
    auto w = db->writer();
    EXPECT_EQ(q_int(*w, "PRAGMA user_version"), 4);
    EXPECT_EQ(q_int(*w, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'pending_title_ngrams'"),
              lc.title_job ? 1 : 0);
    EXPECT_EQ(q_int(*w, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'pending_names'"), lc.names_pending ? 1 : 0);
    EXPECT_EQ(db->names_pending(), lc.names_pending);
    // Only the local drive root; never a share root, a folder below a root or a path that only
    // ends with "/".
    EXPECT_EQ(q_text(*w, "SELECT group_concat(id) FROM folders WHERE needs_reindex = 1"), flagged ? "9" : "<null>");
    EXPECT_EQ(q_int(*w, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_documents_folder'"), 0);
    EXPECT_EQ(q_int(*w, "SELECT COUNT(*) FROM pragma_table_info('documents') WHERE name LIKE '\\_mig%' ESCAPE '\\'"),
              0);
  }

  resume_migrations(db, quick());
  EXPECT_FALSE(db->names_pending());
  auto w = db->writer();
  EXPECT_EQ(q_int(*w, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'pending_%'"), 0);
  EXPECT_EQ(q_int(*w, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_documents_name'"), 1);
  EXPECT_EQ(search_columns(*w), fresh_search_columns(dir));
  // The n-gram column finds a word inside a name.
  EXPECT_EQ(q_text(*w, "SELECT group_concat(rowid) FROM doc_fts WHERE doc_fts MATCH 'title_ng:\"결산\"'"), "1,3");
}

// A file of the current version made before one-letter prefixes and extensions had indexes
// of their own gets the extension index at its next open and the prefixes from the migration
// thread after it (the open answers searches from the index as it is), with every full-text row
// and every match kept; the next open and run leave the full-text table as it is.
TEST(Migrate, OneLetterPrefixesArriveAfterTheOpenAndTheExtensionIndexAtIt) {
  TempDir dir;
  const auto file = dir / "sorvik.db";
  const std::string initial_r = "SELECT group_concat(rowid) FROM doc_fts WHERE doc_fts MATCH '\"r\"*'";
  const std::string fts_sql = "SELECT sql FROM sqlite_master WHERE name = 'doc_fts'";
  std::vector<std::string> before;
  std::string r_before;
  {
    auto db = open_ok(file);
    ASSERT_TRUE(db);
    {
      auto w = db->writer();
      exec_ok(*w, "INSERT INTO folders(id, path, added_at) VALUES (3, '/mnt/data/sub', 102)");
    }
    ASSERT_TRUE(write_document_batch(*db, 3, fixture_docs()));
    auto w = db->writer();
    exec_ok(*w, "DROP INDEX idx_doc_ext");
    earlier_full_text_table(*w);
    ASSERT_EQ(q_text(*w, fts_sql).find("'1 2 3 4'"), std::string::npos);
    before = search_columns(*w);
    r_before = q_text(*w, initial_r);
  }
  ASSERT_EQ(r_before, "1,2");  // "Report" in a title and in a content

  std::string rootpage;
  {
    auto db = open_ok(file);
    ASSERT_TRUE(db);
    {
      auto r = db->read_connection();
      EXPECT_EQ(q_text(*r, fts_sql).find("'1 2 3 4'"), std::string::npos) << "rebuilt inside the open";
      EXPECT_EQ(q_text(*r, initial_r), r_before);
    }
    resume_migrations(db, quick());
    auto w = db->writer();
    EXPECT_NE(q_text(*w, fts_sql).find("prefix = '1 2 3 4'"), std::string::npos) << q_text(*w, fts_sql);
    EXPECT_EQ(q_int(*w, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'doc_fts_rebuilt%'"), 0);
    EXPECT_EQ(search_columns(*w), before);
    EXPECT_EQ(q_text(*w, initial_r), r_before);
    // The count's spelling of an extension filter is answered from the new index alone.
    auto plan = w->prepare(
        "EXPLAIN QUERY PLAN SELECT COUNT(*) FROM documents d "
        "WHERE d.is_dir = 0 AND d.ext COLLATE NOCASE IN ('txt', 'md')");
    ASSERT_TRUE(plan);
    std::string details;
    while (plan->step().value_or(false)) details += plan->column_text(3) + "\n";
    EXPECT_NE(details.find("COVERING INDEX idx_doc_ext"), std::string::npos) << details;
    plan = {};
    EXPECT_EQ(
        q_int(*w, "SELECT COUNT(*) FROM documents d WHERE d.is_dir = 0 AND d.ext COLLATE NOCASE IN ('txt', 'md')"), 2);
    rootpage = q_text(*w, "SELECT rootpage FROM sqlite_master WHERE name = 'doc_fts_data'");
  }
  auto db = open_ok(file);
  resume_migrations(db, quick());
  auto w = db->writer();
  EXPECT_EQ(q_text(*w, "SELECT rootpage FROM sqlite_master WHERE name = 'doc_fts_data'"), rootpage);
}

// A rebuild that cannot go on (here the name it builds under is taken) leaves the old index
// whole and the file opens and searches as before.
TEST(Migrate, AFailedPrefixRebuildKeepsTheOldIndex) {
  TempDir dir;
  const auto file = dir / "sorvik.db";
  {
    auto db = open_ok(file);
    ASSERT_TRUE(db);
    {
      auto w = db->writer();
      exec_ok(*w, "INSERT INTO folders(id, path, added_at) VALUES (3, '/mnt/data/sub', 102)");
    }
    ASSERT_TRUE(write_document_batch(*db, 3, fixture_docs()));
    auto w = db->writer();
    earlier_full_text_table(*w);
    exec_ok(*w, "CREATE VIEW doc_fts_rebuilt AS SELECT 1");
  }
  auto db = open_ok(file);
  ASSERT_TRUE(db);
  resume_migrations(db, quick());
  auto w = db->writer();
  EXPECT_NE(q_text(*w, "SELECT sql FROM sqlite_master WHERE name = 'doc_fts'").find("prefix = '2 3'"),
            std::string::npos);
  EXPECT_EQ(q_text(*w, "SELECT group_concat(rowid) FROM doc_fts WHERE doc_fts MATCH '\"r\"*'"), "1,2");
  EXPECT_EQ(q_int(*w, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_doc_ext'"), 1);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, OlderLayout,
                         ::testing::Values(LayoutCase{"v1.sql", false, true, true},
                                           LayoutCase{"v2.sql", true, true, true},
                                           LayoutCase{"v2_no_ngrams.sql", false, true, true},
                                           LayoutCase{"v3.sql", false, true, false},
                                           LayoutCase{"v3_null_names.sql", false, true, false}),
                         [](const auto& test_info) {
                           std::string n = test_info.param.fixture;
                           return n.substr(0, n.find('.'));
                         });

TEST(Migrate, EmptyTableFinishesBackfillInOneBatch) {
  TempDir dir;
  {
    build_fixture(dir / "old.db", "v3.sql");
    Connection c = raw(dir / "old.db");
    exec_ok(c, "DELETE FROM doc_fts; DELETE FROM documents;");
  }
  auto db = open_ok(dir / "old.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->names_pending());
  int batches = 0;
  MigrationOptions o = quick();
  o.after_batch = [&] { ++batches; };
  resume_migrations(db, o);
  EXPECT_EQ(batches, 0);
  EXPECT_FALSE(db->names_pending());
  auto w = db->writer();
  EXPECT_EQ(q_int(*w, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_documents_name'"), 1);
}

TEST(Migrate, TitleJobWithoutProgressRowEndsAtOnce) {
  TempDir dir;
  build_fixture(dir / "old.db", "v2.sql");
  {
    auto db = open_ok(dir / "old.db");
    ASSERT_TRUE(db);
  }
  {
    Connection c = raw(dir / "old.db");
    exec_ok(c, "DELETE FROM pending_title_ngrams");
  }
  auto db = open_ok(dir / "old.db");
  ASSERT_TRUE(db);
  resume_migrations(db, quick());
  auto w = db->writer();
  EXPECT_EQ(q_int(*w, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'pending_title_ngrams'"), 0);
  EXPECT_EQ(q_int(*w, "SELECT COUNT(*) FROM doc_fts WHERE title_ng = 'stale'"), 3);
}

// A version-2 file with 1200 documents; batches of 100 for both jobs.
void build_large_v2(const std::filesystem::path& path) {
  build_fixture(path, "v2.sql");
  Connection c = raw(path);
  exec_ok(c,
          "WITH RECURSIVE n(i) AS (SELECT 4 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
          "INSERT INTO documents(id, folder_id, path, ext, mtime, size, indexed_at) "
          "SELECT i, 3, '/mnt/data/sub/f' || i || '.txt', 'txt', i, i, i FROM n;"
          "INSERT INTO doc_fts(rowid, title, content, title_ng, content_ng) "
          "SELECT id, 'f' || id || '.txt', '', 'stale', '' FROM documents WHERE id > 3;");
}

struct KillCase {
  const char* name;
  int kill_after;            // batches committed before the kill
  const char* progress_sql;  // the committed progress the kill leaves
  std::int64_t progress;
};

class KilledMigration : public ::testing::TestWithParam<KillCase> {};

TEST_P(KilledMigration, ResumesAfterTheLastCommittedBatch) {
  const KillCase& kc = GetParam();
  TempDir dir;
  const auto path = dir / "old.db";
  build_large_v2(path);
  MigrationOptions o = quick();
  o.title_batch = 100;
  o.names_batch = 100;

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto db = Db::open(path);
    if (!db) _exit(3);
    int done = 0;
    MigrationOptions child = o;
    child.after_batch = [&] {
      if (++done == kc.kill_after) ::kill(::getpid(), SIGKILL);
    };
    resume_migrations(*db, child);
    _exit(4);  // finished without being killed
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

  {
    Connection c = raw(path);
    EXPECT_EQ(q_int(c, kc.progress_sql), kc.progress);
  }

  auto db = open_ok(path);
  ASSERT_TRUE(db);
  int batches = 0;
  o.after_batch = [&] { ++batches; };
  resume_migrations(db, o);
  // Each job picks up after its committed batches: 12 title and 12 name batches in all.
  EXPECT_EQ(batches + kc.kill_after, 24);
  EXPECT_FALSE(db->names_pending());
  auto w = db->writer();
  EXPECT_EQ(q_int(*w, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'pending_%'"), 0);
  EXPECT_EQ(q_int(*w, "SELECT COUNT(*) FROM doc_fts WHERE title_ng IS NOT name_ngrams(COALESCE(title, ''))"), 0);
  EXPECT_EQ(q_int(*w, "SELECT COUNT(*) FROM documents WHERE name IS NOT file_name(path)"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Points, KilledMigration,
    ::testing::Values(KillCase{"DuringTitleRebuild", 5, "SELECT next_rowid FROM pending_title_ngrams", 500},
                      KillCase{"DuringNameBackfill", 17, "SELECT next_id FROM pending_names", 500}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(Migrate, RowsWrittenBehindTheCursorGetASecondPass) {
  TempDir dir;
  build_large_v2(dir / "old.db");
  auto db = open_ok(dir / "old.db");
  ASSERT_TRUE(db);
  MigrationOptions o = quick();
  o.names_batch = 1000;
  bool inserted = false;
  o.after_batch = [&] {
    // A writer of this era that leaves the name NULL, behind the backfill's cursor.
    if (inserted || db->names_pending() == false) return;
    auto w = db->writer();
    if (q_int(*w, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'pending_title_ngrams'") != 0) return;
    exec_ok(*w, "UPDATE documents SET name = NULL WHERE id = 2");
    inserted = true;
  };
  resume_migrations(db, o);
  EXPECT_TRUE(inserted);
  auto w = db->writer();
  EXPECT_EQ(q_text(*w, "SELECT name FROM documents WHERE id = 2"), "Report 2024.txt");
  EXPECT_FALSE(db->names_pending());
}

// A file of the current version made before four-character prefixes and the delete trigger:
// its full-text index is rebuilt with them row for row, its orphan row goes, and from then on a
// document's full-text row leaves with it, also when its folder's removal cascades.
TEST(Migrate, FullTextIndexGetsFourCharacterPrefixesAndFollowsDocuments) {
  TempDir dir;
  std::vector<std::string> before;
  {
    auto db = open_ok(dir / "old.db");
    ASSERT_TRUE(db);
    {
      auto w = db->writer();
      exec_ok(*w, "INSERT INTO folders(id, path, added_at) VALUES (3, '/mnt/data/sub', 102)");
    }
    auto n = write_document_batch(*db, 3, fixture_docs());
    ASSERT_TRUE(n) << n.error().text();
    auto w = db->writer();
    before = search_columns(*w);
  }
  {
    Connection c = raw(dir / "old.db");
    ASSERT_TRUE(register_ngram_functions(c));
    earlier_full_text_table(c);
    exec_ok(c, "INSERT INTO doc_fts(rowid, title, content) VALUES (999, 'orphan.txt', 'report orphan')");
  }
  auto db = open_ok(dir / "old.db");
  ASSERT_TRUE(db);
  resume_migrations(db, quick());
  auto w = db->writer();
  EXPECT_NE(q_text(*w, "SELECT sql FROM sqlite_master WHERE name = 'doc_fts'").find("prefix = '1 2 3 4'"),
            std::string::npos);
  EXPECT_EQ(q_int(*w, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'doc_fts_old%'"), 0);
  EXPECT_EQ(search_columns(*w), before);
  EXPECT_EQ(q_int(*w, "SELECT COUNT(*) FROM doc_fts"), 3);
  // Prefixes read through the new indexes find what a table without prefix indexes finds by
  // merging the lists of the words they begin.
  exec_ok(*w,
          "CREATE VIRTUAL TABLE temp.merged USING fts5(title, content, title_ng, content_ng, "
          "tokenize = 'unicode61 remove_diacritics 2');"
          "INSERT INTO merged(rowid, title, content, title_ng, content_ng) "
          "SELECT rowid, title, content, title_ng, content_ng FROM doc_fts");
  for (const char* prefix : {"repo", "repor", "plai", "pl", "결산", "보고서"}) {
    const std::string match = std::string("'\"") + prefix + "\"*'";
    const auto rows = [&](const std::string& table) {
      return q_text(*w, "SELECT group_concat(rowid) FROM (SELECT rowid FROM " + table + " WHERE " + table + " MATCH " +
                            match + " ORDER BY 1)");
    };
    EXPECT_EQ(rows("doc_fts"), rows("merged")) << prefix;
    EXPECT_NE(rows("doc_fts"), "<null>") << prefix;
  }
  exec_ok(*w, "DELETE FROM documents WHERE id = 1");
  EXPECT_EQ(q_text(*w, "SELECT group_concat(rowid) FROM doc_fts"), "2,3");
  exec_ok(*w, "DELETE FROM folders WHERE id = 3");
  EXPECT_EQ(q_int(*w, "SELECT COUNT(*) FROM doc_fts"), 0);
}

// A file of the current version whose full-text table is the earlier one: `count` documents of
// folder 3, document i holding "word<i>" and "common".
void build_earlier_full_text(const std::filesystem::path& file, int count) {
  auto db = open_ok(file);
  ASSERT_TRUE(db);
  {
    auto w = db->writer();
    exec_ok(*w, "INSERT INTO folders(id, path, added_at) VALUES (3, '/mnt/data/sub', 102)");
  }
  std::vector<DocEntry> docs;
  for (int i = 1; i <= count; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    docs.push_back(
        {"/mnt/data/sub/" + name, "txt", name, "word" + std::to_string(i) + " common", i, i, i, true, false});
  }
  ASSERT_TRUE(write_document_batch(*db, 3, docs));
  auto w = db->writer();
  earlier_full_text_table(*w);
}

std::string matches(Connection& c, const std::string& query) {
  return q_text(c, "SELECT group_concat(rowid) FROM (SELECT rowid FROM doc_fts WHERE doc_fts MATCH '" + query +
                       "' ORDER BY rowid)");
}

DocEntry doc(const std::string& name, const std::string& content) {
  return {"/mnt/data/sub/" + name, "txt", name, content, 5000, 5000, 1, true, false};
}

// The rebuild copies in steps that each commit and leave the writer free between them; what
// other writers change meanwhile, behind its cursor or ahead of it, and just before the step that
// ends it, is in the index it ends with, and nothing of the build is left behind.
TEST(FullTextRebuild, WritesBetweenStepsAreInTheRebuiltIndex) {
  TempDir dir;
  build_earlier_full_text(dir / "sorvik.db", 600);
  if (HasFatalFailure()) return;
  auto db = open_ok(dir / "sorvik.db");
  ASSERT_TRUE(db);
  MigrationOptions o = quick();
  o.fts_rows = 50;
  std::map<FtsRebuildStep, int> steps;
  o.after_fts_step = [&](FtsRebuildStep step) {
    ++steps[step];
    if (step == FtsRebuildStep::Copied && steps[step] == 4) {
      // The cursor is at 200: rows behind it and ahead of it change.
      auto written =
          write_document_batch(*db, 3, std::vector{doc("f10.txt", "changedten"), doc("new1.txt", "freshone")});
      ASSERT_TRUE(written) << written.error().text();
      const std::vector<std::string> gone = {"/mnt/data/sub/f20.txt", "/mnt/data/sub/f500.txt"};
      ASSERT_TRUE(delete_document_by_path(*db, gone));
    }
    if (step == FtsRebuildStep::Copied && steps[step] == 12) {
      // Every row is copied: the step that ends the rebuild takes these with it.
      ASSERT_TRUE(
          write_document_batch(*db, 3, std::vector{doc("f300.txt", "laterchange"), doc("new2.txt", "freshtwo")}));
    }
  };
  resume_migrations(db, o);
  EXPECT_GE(steps[FtsRebuildStep::Copied], 12);
  EXPECT_EQ(steps[FtsRebuildStep::Swapped], 1);
  auto w = db->writer();
  EXPECT_NE(q_text(*w, "SELECT sql FROM sqlite_master WHERE name = 'doc_fts'").find("'1 2 3 4'"), std::string::npos);
  EXPECT_EQ(q_text(*w,
                   "SELECT group_concat(name) FROM sqlite_master WHERE name LIKE 'doc_fts_old%' OR name LIKE "
                   "'doc_fts_rebuilt%' OR name LIKE '%fts_rebuild%'"),
            "<null>");
  exec_ok(*w, "INSERT INTO doc_fts(doc_fts, rank) VALUES('integrity-check', 1)");
  EXPECT_EQ(q_int(*w, "SELECT COUNT(*) FROM doc_fts"), q_int(*w, "SELECT COUNT(*) FROM documents"));
  const auto id_of = [&](const std::string& name) {
    return q_text(*w, "SELECT id FROM documents WHERE name = '" + name + "'");
  };
  const struct {
    std::string query, rows;
  } cases[] = {
      {"changedten", "10"},
      {"word10", "<null>"},
      {"word20", "<null>"},
      {"word500", "<null>"},
      {"laterchange", "300"},
      {"word300", "<null>"},
      {"word599", "599"},
      {"freshone", id_of("new1.txt")},
      {"freshtwo", id_of("new2.txt")},
  };
  for (const auto& c : cases) EXPECT_EQ(matches(*w, c.query), c.rows) << c.query;
  // A one-letter prefix, read from its own list: every "word<i>" left.
  EXPECT_EQ(q_int(*w, "SELECT COUNT(*) FROM doc_fts WHERE doc_fts MATCH 'content:\"w\"*'"), 596);
  // From then on a document's row leaves with it.
  exec_ok(*w, "DELETE FROM documents WHERE id = 1");
  EXPECT_EQ(matches(*w, "word1"), "<null>");
}

// A run killed between two steps leaves the old index serving and its progress committed; the
// next start goes on from that progress and ends with every row as it was.
TEST(FullTextRebuild, AKilledRebuildGoesOnFromItsLastStep) {
  TempDir dir;
  const auto file = dir / "sorvik.db";
  build_earlier_full_text(file, 600);
  if (HasFatalFailure()) return;
  std::vector<std::string> before;
  {
    auto db = open_ok(file);
    auto w = db->writer();
    before = search_columns(*w);
  }
  MigrationOptions o = quick();
  o.fts_rows = 50;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto db = Db::open(file);
    if (!db) _exit(3);
    int copied = 0;
    MigrationOptions child = o;
    child.after_fts_step = [&](FtsRebuildStep step) {
      if (step == FtsRebuildStep::Copied && ++copied == 5) ::kill(::getpid(), SIGKILL);
    };
    resume_migrations(*db, child);
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  {
    Connection c = raw(file);
    EXPECT_EQ(q_int(c, "SELECT next_rowid FROM pending_fts_rebuild"), 250);
    EXPECT_EQ(q_text(c, "SELECT sql FROM sqlite_master WHERE name = 'doc_fts'").find("'1 2 3 4'"), std::string::npos);
  }
  auto db = open_ok(file);
  ASSERT_TRUE(db);
  {
    auto r = db->read_connection();
    EXPECT_EQ(matches(*r, "word7"), "7");
  }
  int copied = 0;
  o.after_fts_step = [&](FtsRebuildStep step) { copied += step == FtsRebuildStep::Copied; };
  resume_migrations(db, o);
  EXPECT_EQ(copied, 7);
  auto w = db->writer();
  EXPECT_NE(q_text(*w, "SELECT sql FROM sqlite_master WHERE name = 'doc_fts'").find("'1 2 3 4'"), std::string::npos);
  EXPECT_EQ(search_columns(*w), before);
  exec_ok(*w, "INSERT INTO doc_fts(doc_fts, rank) VALUES('integrity-check', 1)");
}

// The disk fills while the rebuild runs (after its first steps): the step that finds it full
// gives up the part built, the old index serves as it was, and once there is room again a start
// begins anew and ends with every row. Needs root (a small tmpfs volume).
TEST(FullTextRebuild, ADiskThatFillsMidwayCostsOnlyThePartBuilt) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs volume needs root";
  TempDir dir;
  const auto volume = dir / "vol";
  std::filesystem::create_directories(volume);
  ASSERT_EQ(::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=64m"), 0) << std::strerror(errno);
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{volume};
  const auto file = volume / "sorvik.db";
  build_earlier_full_text(file, 600);
  if (HasFatalFailure()) return;
  std::vector<std::string> before;
  {
    auto db = open_ok(file);
    auto w = db->writer();
    before = search_columns(*w);
  }
  const auto filler = volume / "filler";
  auto db = open_ok(file);
  ASSERT_TRUE(db);
  MigrationOptions o = quick();
  o.fts_rows = 50;
  o.after_fts_step = [&](FtsRebuildStep step) {
    if (step != FtsRebuildStep::Copied || std::filesystem::exists(filler)) return;
    struct statvfs v {};
    ASSERT_EQ(::statvfs(volume.c_str(), &v), 0);
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    (void)::posix_fallocate(fd, 0, static_cast<off_t>(v.f_bavail * v.f_frsize));
    ::close(fd);
  };
  resume_migrations(db, o);
  {
    auto w = db->writer();
    EXPECT_EQ(q_text(*w,
                     "SELECT group_concat(name) FROM sqlite_master WHERE name LIKE 'doc_fts_rebuilt%' OR name "
                     "LIKE '%fts_rebuild%'"),
              "<null>");
    EXPECT_NE(q_text(*w, "SELECT sql FROM sqlite_master WHERE name = 'doc_fts'").find("'2 3'"), std::string::npos);
    EXPECT_EQ(matches(*w, "word7"), "7");
  }
  std::filesystem::remove(filler);
  o.after_fts_step = nullptr;
  resume_migrations(db, o);
  auto w = db->writer();
  EXPECT_NE(q_text(*w, "SELECT sql FROM sqlite_master WHERE name = 'doc_fts'").find("'1 2 3 4'"), std::string::npos);
  EXPECT_EQ(search_columns(*w), before);
}

}  // namespace
}  // namespace sorvik::db::test
