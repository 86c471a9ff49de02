// The registry of loaded indexes, the edits and batch upsert against a real database file,
// installing a scanned store and the purge of superseded rows.
#include <gtest/gtest.h>

#include <thread>

#include "core/context.h"
#include "core/process.h"
#include "db/db.h"
#include "db/documents.h"
#include "db/folders.h"
#include "excludes/excludes.h"
#include "names/edit.h"
#include "names/install.h"
#include "names/registry.h"
#include "names/store_file.h"
#include "support/store_fixture.h"
#include "support/testing.h"

namespace sorvik::names {
namespace {

using sorvik::testing::TempDir;
using testing::make_store;

// Only the path and the three given values are set. Title and content keep their defaults, so a
// row from here carries no text.
db::DocEntry doc(std::string path, std::int64_t size = 0, std::int64_t mtime = 0, bool is_dir = false) {
  db::DocEntry d;
  d.path = std::move(path);
  d.size = size;
  d.mtime = mtime;
  d.is_dir = is_dir;
  return d;
}

// The store is taken by value and moved in, so the index owns it and the caller keeps no handle on
// its entries.
NameIndexRef make_index(std::int64_t folder, NameStore s) {
  return std::make_shared<NameIndex>(folder, std::move(s), std::nullopt);
}

// Each test opens its own database file in its own temporary folder. The registry of indexes and
// the exclude rules belong to the whole process instead, so one test's leftovers would reach the
// next.
class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Db::open(dir_ / "sorvik.db");
    ASSERT_TRUE(opened) << opened.error().text();
    db_ = *opened;
  }
  // Puts back the process-wide state: no registered index, and default exclude rules in place of
  // the include_all set that the upsert test installs.
  void TearDown() override {
    clear_name_indexes();
    excludes::set_current_excludes(std::make_shared<excludes::ExcludeRules>());
  }
  // Asks the documents table itself, never a loaded store, so 0 here can go together with files
  // that is_indexed_file finds.
  std::int64_t count_docs(std::int64_t folder) {
    auto r = db_->read_connection();
    auto st = r->prepare("SELECT count(*) FROM documents WHERE folder_id = " + std::to_string(folder));
    (void)st->step();
    return st->column_int(0);
  }
  // Declared before db_ and so destroyed after it: the fixture lets go of the database before its
  // folder is deleted.
  TempDir dir_;
  std::shared_ptr<db::Db> db_;
};

TEST_F(IndexTest, RegistryLookupsAndCarveOuts) {
  register_name_index(make_index(7, make_store({{"Data/x"}}, "/mnt/c/")));
  auto first = name_index_by_folder(7);
  register_name_index(make_index(8, make_store({}, "/mnt/e/")));
  register_name_index(make_index(7, make_store({{"y"}}, "/mnt/c/")));
  // Registering 7 a second time replaces its index and moves it to the end: 7, 8 becomes 8, 7.
  EXPECT_EQ(name_index_folder_ids(), (std::vector<std::int64_t>{8, 7}));
  EXPECT_EQ(first->read_store()->count(), 2u);  // the old reference still reads its old store
  EXPECT_EQ(name_index_for_path("/mnt/c/Data")->folder_id, 7);
  // The root is "/mnt/c/" with its separator, and the bare "/mnt/c" does not count as lying under
  // it.
  EXPECT_FALSE(name_index_for_path("/mnt/c"));
  EXPECT_FALSE(name_index_for_path("/MNT/C/Data"));  // another folder on Linux
  // Nested mount roots: the innermost one holds the path, whatever the registration order.
  register_name_index(make_index(9, make_store({}, "/mnt/")));
  register_name_index(make_index(10, make_store({}, "/mnt/c/data/")));
  EXPECT_EQ(name_index_for_path("/mnt/c/data/f")->folder_id, 10);
  EXPECT_EQ(name_index_for_path("/mnt/c/x")->folder_id, 7);
  EXPECT_EQ(name_index_for_path("/mnt/z/x")->folder_id, 9);
  remove_name_index(9);
  remove_name_index(10);

  set_carve_out("/mnt/c/Projects", true);
  set_carve_out("/mnt/c/Projects", true);
  // The same carve-out was set twice and is listed once, so a repeated call needs no check by the
  // caller.
  EXPECT_EQ(name_index_by_folder(7)->carve_out_list(), std::vector<std::string>{"/mnt/c/Projects"});
  set_carve_out("/mnt/c/projects", false);  // another folder: the carve-out stays
  EXPECT_EQ(name_index_by_folder(7)->carve_out_list(), std::vector<std::string>{"/mnt/c/Projects"});
  set_carve_out("/mnt/c/Projects", false);
  EXPECT_TRUE(name_index_by_folder(7)->carve_out_list().empty());
  // No registered root holds this path; the call must simply pass.
  set_carve_out("/elsewhere/x", true);

  EXPECT_FALSE(is_indexed_file("/mnt/c/"));
  EXPECT_TRUE(is_indexed_file("/mnt/c/y"));
  remove_path_from_names("/mnt/c/y");
  EXPECT_FALSE(is_indexed_file("/mnt/c/y"));
  // An edit in memory marks the index as dirty, which is what save_dirty_name_indexes goes by.
  EXPECT_TRUE(name_index_by_folder(7)->dirty.load());
  EXPECT_EQ(remove_path_from_names("/nowhere/y"), 0u);

  NAMES_DIR.set(dir_.path() / "names");  // set once for the whole test process
  const auto file = *names_file_path(-3);
  std::filesystem::create_directories(file.parent_path());
  sorvik::testing::write_file(file, "x");
  sorvik::testing::write_file(marker_path(file), "");
  // No index was ever registered under -3, yet its store file and marker are deleted all the same.
  remove_name_index(-3);
  EXPECT_FALSE(std::filesystem::exists(file) || std::filesystem::exists(marker_path(file)));
  EXPECT_EQ(file.filename(), "-3.names");
}

// The loaded store belongs to folder 1001 while the rows sit under another folder id, so one
// rename has to reach both the store and the table.
TEST_F(IndexTest, RenameMovesEntryAndRows) {
  register_name_index(make_index(1001, make_store({{"Docs/a.txt"}, {"Docs/sub/b.txt"}, {"Docs2/c.txt"}}, "/mnt/c/")));
  std::vector<db::DocEntry> rows;
  // Docs2 shares its first letters with Docs and must stay put, which a plain prefix match would
  // get wrong. The last path has a three-byte character, where lengths in bytes and in characters
  // differ.
  for (const char* p : {"/mnt/c/Docs", "/mnt/c/Docs/a.txt", "/mnt/c/Docs/sub/b.txt", "/mnt/c/Docs2/c.txt",
                        "/mnt/c/Docs/\xED\x95\x9C/d.txt"}) {
    rows.push_back(doc(p));
  }
  const auto folder = *db::insert_folder(*db_, "/srv/rows");
  auto wrote = db::write_document_batch(*db_, folder, rows);
  ASSERT_TRUE(wrote) << wrote.error().text();
  auto moved = rename_in_index(*db_, "/mnt/c/Docs/", "/mnt/c/Archive/Docs");
  ASSERT_TRUE(moved) << moved.error().text();
  // The count matches the rows below the folder: a.txt, sub/b.txt and the d.txt under the
  // non-ASCII folder. The row of /mnt/c/Docs itself is not among them and keeps its path in the
  // list below.
  EXPECT_EQ(*moved, 3u);
  auto idx = name_index_by_folder(1001);
  // The store had no Archive folder, so the rename also has to provide the new parent.
  EXPECT_TRUE(is_indexed_file("/mnt/c/Archive/Docs/sub/b.txt"));
  EXPECT_FALSE(find_path(*idx->read_store(), "/mnt/c/Docs", true));
  auto paths = list_folder_paths(*db_, folder);
  ASSERT_TRUE(paths);
  // The listing's order is not relied on. Strings compare as unsigned bytes, so the name starting
  // with 0xED comes after "sub".
  std::sort(paths->begin(), paths->end());
  EXPECT_EQ(*paths, (std::vector<std::string>{"/mnt/c/Archive/Docs/a.txt", "/mnt/c/Archive/Docs/sub/b.txt",
                                              "/mnt/c/Archive/Docs/\xED\x95\x9C/d.txt", "/mnt/c/Docs",
                                              "/mnt/c/Docs2/c.txt"}));
  // A dot name is unlisted, and listed again when renamed back.
  ASSERT_TRUE(rename_in_index(*db_, "/mnt/c/Docs2", "/mnt/c/.Docs2"));
  EXPECT_FALSE(is_indexed_file("/mnt/c/.Docs2"));
  ASSERT_TRUE(rename_in_index(*db_, "/mnt/c/.Docs2", "/mnt/c/Docs2"));
  EXPECT_TRUE(is_indexed_file("/mnt/c/Docs2"));
  // Never into its own subtree; only separators: nothing at all.
  ASSERT_TRUE(rename_in_index(*db_, "/mnt/c/Archive", "/mnt/c/Archive/Docs/inner"));
  EXPECT_TRUE(is_indexed_file("/mnt/c/Archive/Docs/a.txt"));
  EXPECT_EQ(*rename_in_index(*db_, "//", "/x"), 0u);
}

TEST_F(IndexTest, UpsertToStoreRevivesAndSkips) {
  register_name_index(make_index(1001, make_store({{"old/f.txt"}, {"keep/"}}, "/mnt/c/")));
  remove_path_from_names("/mnt/c/old");
  std::vector<db::DocEntry> batch = {
      doc("/mnt/c/old/f.txt", 9, 50),
      doc("/mnt/c/p/node_modules/x.js"),
      doc("/mnt/c/p/node_modules"),
      doc("/mnt/c/new/deep/g.txt", -4),
      doc("/elsewhere/z.txt"),
      doc("/mnt/c/keep"),
  };
  auto n = upsert_documents(*db_, 1001, batch);
  ASSERT_TRUE(n);
  // Four of six: old/f.txt, the node_modules folder, g.txt and keep. The file inside node_modules
  // is excluded and /elsewhere lies outside the root. Parents made on the way, such as p, new and
  // deep, are not counted.
  EXPECT_EQ(*n, 4u);
  auto idx = name_index_by_folder(1001);
  EXPECT_TRUE(is_indexed_file("/mnt/c/old"));
  // The exclusion stops at the folder's contents; the folder itself is still listed.
  EXPECT_TRUE(is_indexed_file("/mnt/c/p/node_modules"));
  {
    // The braces let go of the read handle before the later upserts change the same store.
    const auto store = idx->read_store();
    EXPECT_FALSE(find_path(*store, "/mnt/c/p/node_modules/x.js", true));
    // The batch gave a size of -4; the store's sizes are unsigned, so it is held as 0 rather than
    // wrapping to a huge value.
    EXPECT_EQ(store->size[*find_path(*store, "/mnt/c/new/deep/g.txt", false)], 0u);
    const auto keep = *find_path(*store, "/mnt/c/keep", false);
    // The batch says keep is no folder, and that overrides the flag of the entry already there.
    EXPECT_FALSE(store->is_dir(keep));
  }
  EXPECT_EQ(count_docs(1001), 0);  // the store took the batch

  auto all = std::make_shared<excludes::ExcludeRules>();
  // With this rule set the very path skipped above is taken.
  all->include_all = true;
  excludes::set_current_excludes(all);
  ASSERT_EQ(*upsert_documents(*db_, 1001, std::vector<db::DocEntry>{doc("/mnt/c/p/node_modules/x.js")}), 1u);
  EXPECT_TRUE(is_indexed_file("/mnt/c/p/node_modules/x.js"));

  // A new file under a tombstoned folder gets a new folder of the same name.
  remove_path_from_names("/mnt/c/keep");
  ASSERT_EQ(*upsert_documents(*db_, 1001, std::vector<db::DocEntry>{doc("/mnt/c/keep/h.txt")}), 1u);
  EXPECT_TRUE(is_indexed_file("/mnt/c/keep/h.txt"));

  // Without a store the batch goes to the database.
  const auto plain = *db::insert_folder(*db_, "/d");
  ASSERT_EQ(*upsert_documents(*db_, plain, std::vector<db::DocEntry>{doc("/d/a.txt"), doc("/d/b.txt")}), 2u);
  EXPECT_EQ(count_docs(plain), 2);
  EXPECT_EQ(list_folder_paths(*db_, plain)->size(), 2u);
}

TEST_F(IndexTest, InstallCarvesOutSavesAndPurges) {
  const auto root_id = db::insert_folder(*db_, "/mnt/c/");
  ASSERT_TRUE(root_id);
  // This row in the folders table is what makes the install carve Projects out of the drive's
  // store.
  const auto nested = db::insert_folder(*db_, "/mnt/c/Projects");
  ASSERT_TRUE(nested);
  std::vector<db::DocEntry> old;
  for (int i = 0; i < 12001; ++i) old.push_back(doc("/mnt/c/old" + std::to_string(i)));
  ASSERT_TRUE(db::write_document_batch(*db_, *root_id, old));
  NAMES_DIR.set(dir_.path() / "names");
  const auto file = *names_file_path(*root_id);
  std::filesystem::create_directories(file.parent_path());
  sorvik::testing::write_file(marker_path(file), "");

  auto store = make_store({{"Projects/src/a.c"}, {"Users/b.txt"}}, "/mnt/c/");
  NullShell shell;
  const auto counts = install_name_index(db_, *root_id, "/mnt/c/", &shell, std::move(store),
                                         JournalPosition{5, 6}, std::chrono::steady_clock::now());
  // The store came with five entries; Projects, src and a.c are carved out, which leaves two.
  EXPECT_EQ(counts, (InstallCounts{2, 2, 0, 0}));  // Users and b.txt
  auto idx = name_index_by_folder(*root_id);
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->carve_out_list(), std::vector<std::string>{"/mnt/c/Projects"});
  EXPECT_FALSE(is_indexed_file("/mnt/c/Projects/src/a.c"));
  EXPECT_FALSE(std::filesystem::exists(marker_path(file)));
  auto saved = read_name_store_file(file);
  ASSERT_TRUE(saved);
  EXPECT_EQ(journal_from_bytes(saved->journal), (JournalPosition{5, 6}));
  // The purge thread deletes the superseded rows in batches.
  for (int i = 0; i < 500 && count_docs(*root_id) > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The loop above waits at most 500 times 20 ms, ten seconds, so a purge that hangs fails here
  // instead of blocking the run.
  EXPECT_EQ(count_docs(*root_id), 0);

  // A cancelled install changes nothing.
  INDEX_JOB_CANCEL.store(true);
  EXPECT_EQ(install_name_index(db_, *root_id, "/mnt/c/", &shell, make_store({}, "/mnt/c/"), std::nullopt,
                               std::chrono::steady_clock::now()),
            InstallCounts{});
  // The flag is process-wide. Left on, it would also cancel the next install, whose empty counts
  // are meant to come from the unknown folder id 999.
  INDEX_JOB_CANCEL.store(false);
  // Compares the pointers: the very same index object is still registered, not an equal copy.
  EXPECT_EQ(name_index_by_folder(*root_id), idx);
  EXPECT_EQ(install_name_index(db_, 999, "/mnt/x/", &shell, make_store({}, "/mnt/x/"), std::nullopt,
                               std::chrono::steady_clock::now()),
            InstallCounts{});

  // Saving writes dirty stores only.
  idx->dirty.store(true);
  // With the file gone, its return can only come from the save that follows.
  std::filesystem::remove(file);
  save_dirty_name_indexes();
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_FALSE(idx->dirty.load());
}

TEST(DirEntryIndex, CreatesMissingFolders) {
  NameStore s("/", 0);
  DirIndexMap map;
  // One call makes a, b and c and returns the index of the last. Asking again gives the same index
  // and adds nothing, so the count stays at 3.
  const auto c = dir_entry_index(s, map, "a/b/c", false);
  EXPECT_EQ(s.count(), 3u);
  EXPECT_EQ(entry_name(s, c), "c");
  EXPECT_EQ(dir_entry_index(s, map, "a/b/c", false), c);
  EXPECT_EQ(s.count(), 3u);
  // The empty path means the store's root, which has no entry of its own.
  EXPECT_EQ(dir_entry_index(s, map, "", false), NO_ENTRY);
  // A folder with a dot name is created unlisted unless the last argument is true, as for .svn
  // below.
  EXPECT_FALSE(s.flags[dir_entry_index(s, map, ".git", false)] & ENTRY_LISTED);
  EXPECT_TRUE(s.flags[dir_entry_index(s, map, ".svn", true)] & ENTRY_LISTED);
}

}  // namespace
}  // namespace sorvik::names
