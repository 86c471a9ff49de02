// Reconciling a folder range with the disk, against the documents rows of a content folder.
#include <gtest/gtest.h>

#include <sys/time.h>

#include "indexer/reconcile.h"
#include "indexer_fixture.h"

namespace sorvik::indexer::test {
namespace {

class ReconcileTest : public IndexerTest {};

TEST_F(ReconcileTest, WritesChangesPrunesOnRequestAndLeavesNestedFolders) {
  write_file(root() / "a.txt", "alpha");
  write_file(root() / "sub" / "b.txt", "beta");
  write_file(root() / "nested" / "n.txt", "nested");
  const auto id = register_folder(root_text());
  const auto nested = register_folder((root() / "nested").string());
  run_job(id, root_text());
  db::Db& db = *state_->db;

  // Nothing changed: nothing written or removed.
  EXPECT_EQ(reconcile_subtree(db, id, root_text(), true), (ReconcileCounts{0, 0}));

  // A grown file with its old mtime, a new file, and a deleted one.
  struct stat st{};
  ASSERT_EQ(::stat((root() / "sub" / "b.txt").c_str(), &st), 0);
  write_file(root() / "sub" / "b.txt", "beta grown");
  struct timeval tv[2] = {{st.st_mtim.tv_sec, 0}, {st.st_mtim.tv_sec, 0}};
  ASSERT_EQ(::utimes((root() / "sub" / "b.txt").c_str(), tv), 0);
  struct stat sub_st{}, root_st{};
  ASSERT_EQ(::stat((root() / "sub").c_str(), &sub_st), 0);
  ASSERT_EQ(::stat(root().c_str(), &root_st), 0);
  write_file(root() / "sub" / "c.txt", "gamma");
  std::filesystem::remove(root() / "a.txt");
  // The folders keep their old times, so only the files count as changed however long the
  // test takes (a folder's time changes with its entries).
  struct timeval sub_tv[2] = {{sub_st.st_mtim.tv_sec, 0}, {sub_st.st_mtim.tv_sec, 0}};
  struct timeval root_tv[2] = {{root_st.st_mtim.tv_sec, 0}, {root_st.st_mtim.tv_sec, 0}};
  ASSERT_EQ(::utimes((root() / "sub").c_str(), sub_tv), 0);
  ASSERT_EQ(::utimes(root().c_str(), root_tv), 0);

  // Without pruning only the writes happen; the range below sub/ is all that is looked at.
  EXPECT_EQ(reconcile_subtree(db, id, (root() / "sub").string(), false), (ReconcileCounts{2, 0}));
  EXPECT_EQ(content_hits("content:grown"), std::vector<std::string>{(root() / "sub" / "b.txt").string()});
  EXPECT_EQ(reconcile_subtree(db, id, root_text(), true), (ReconcileCounts{0, 1}));
  EXPECT_EQ(q_int("SELECT COUNT(*) FROM documents WHERE path LIKE '%a.txt'"), 0);
  // The nested folder's file stays with its own folder (it was never written by the outer one).
  EXPECT_EQ(q_int("SELECT COUNT(*) FROM documents WHERE folder_id = " + std::to_string(nested)), 0);
  EXPECT_EQ(q_int("SELECT COUNT(*) FROM documents WHERE path LIKE '%n.txt'"), 0);

  // A single file as the range is always written and never prunes; a missing path does nothing.
  EXPECT_EQ(reconcile_subtree(db, id, (root() / "sub" / "c.txt").string(), true), (ReconcileCounts{1, 0}));
  EXPECT_EQ(reconcile_subtree(db, id, (root() / "nowhere").string(), true), (ReconcileCounts{0, 0}));
}

}  // namespace
}  // namespace sorvik::indexer::test
