// Collecting a folder's entries: what becomes an entry, and that any folder the walk cannot
// read makes the collection incomplete (so nothing is pruned on the strength of it).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "indexer/walk_source.h"
#include "indexer_fixture.h"

namespace sorvik::indexer::test {
namespace {

class WalkSourceTest : public IndexerTest {};

std::vector<std::string> names_of(const Collected& c, const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (const auto& e : c.entries) out.push_back(std::filesystem::relative(e.fs_path, root).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(WalkSourceTest, EntriesOfATree) {
  write_file(root() / "a.txt", "a");
  write_file(root() / "sub" / "b.txt", "b");
  std::filesystem::create_symlink(root() / "sub", root() / "link");
  Collected all = collect_walk(root_text(), CollectOptions{});
  EXPECT_TRUE(all.complete);
  EXPECT_EQ(names_of(all, root()), (std::vector<std::string>{"a.txt", "sub", "sub/b.txt"}));

  CollectOptions files_only;
  files_only.add_dirs = false;
  EXPECT_EQ(names_of(collect_walk(root_text(), files_only), root()), (std::vector<std::string>{"a.txt", "sub/b.txt"}));

  // A file as the root is its own entry; a missing root is incomplete.
  EXPECT_EQ(collect_walk((root() / "a.txt").string(), CollectOptions{}).entries.size(), 1u);
  EXPECT_FALSE(collect_walk((root() / "missing").string(), CollectOptions{}).complete);
}

TEST_F(WalkSourceTest, AnUnreadableFolderMakesTheWalkIncomplete) {
  write_file(root() / "open" / "a.txt", "a");
  write_file(root() / "locked" / "b.txt", "b");
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root() / "open").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root() / "locked").c_str(), 0700), 0);
  // Root reads every folder: the walk runs in a child that has become an ordinary user.
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    const Collected c = collect_walk(root_text(), CollectOptions{});
    const bool saw_open = std::any_of(c.entries.begin(), c.entries.end(),
                                      [](const WalkEntry& e) { return e.db_path.ends_with("open/a.txt"); });
    _exit(!c.complete && saw_open ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace sorvik::indexer::test
