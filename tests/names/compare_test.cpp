// Comparing a loaded name store with a fresh scan: what differs is found folder by folder and
// written into the loaded store, which keeps its entries (and its memory) otherwise.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>

#include "names/compare.h"
#include "names/store.h"

namespace sorvik::names {
namespace {

// (relative path, folder flag, size, mtime) of an entry.
using Row = std::tuple<std::string, bool, std::int64_t, std::int64_t>;

NameStore store_of(const std::vector<Row>& rows) {
  NameStore s("/d/", rows.size());
  s.first_child.assign(1, NO_ENTRY);  // linked and empty
  for (const auto& [path, is_dir, size, mtime] : rows) {
    const auto cut = path.rfind('/');
    const std::uint32_t parent =
        cut == std::string::npos ? NO_ENTRY : *find_path(s, "/d/" + path.substr(0, cut), false);
    insert_entry(s, parent, cut == std::string::npos ? path : path.substr(cut + 1),
                 {.size = size, .mtime = mtime, .ctime = mtime, .is_dir = is_dir}, false);
  }
  return s;
}

std::set<Row> rows_of(const NameStore& s) {
  std::set<Row> out;
  auto it = entry_iter(s);
  while (auto e = it.next()) {
    out.emplace(e->path.substr(3), e->is_dir, static_cast<std::int64_t>(e->size), e->mtime);
  }
  return out;
}

TEST(CompareStores, TheLoadedStoreEndsAsTheFreshOne) {
  const std::vector<Row> loaded = {{"a", true, 0, 1},        {"a/kept.txt", false, 5, 1}, {"a/grows.txt", false, 1, 1},
                                   {"gone", true, 0, 1},     {"gone/x.txt", false, 1, 1}, {"turns", false, 3, 1},
                                   {"same.txt", false, 7, 1}};
  const std::vector<Row> fresh = {{"a", true, 0, 2},
                                  {"a/kept.txt", false, 5, 1},
                                  {"a/grows.txt", false, 9, 2},
                                  {"a/new", true, 0, 2},
                                  {"a/new/deep.txt", false, 4, 2},
                                  {"turns", true, 0, 2},
                                  {"turns/in.txt", false, 1, 2},
                                  {"same.txt", false, 7, 1},
                                  {"top.txt", false, 2, 2}};
  NameStore old = store_of(loaded);
  const NameStore now = store_of(fresh);
  const std::uint32_t before = old.count();

  const StoreDiff diff = diff_stores(old, now);
  const StoreChanges c = apply_store_diff(old, now, diff, false);
  EXPECT_EQ(rows_of(old), rows_of(now));
  EXPECT_EQ(c.added, 5u);    // a/new with deep.txt, turns as a folder with in.txt, top.txt
  EXPECT_EQ(c.removed, 3u);  // gone with x.txt, turns as a file
  EXPECT_EQ(c.changed, 2u);  // a's time, grows.txt
  EXPECT_EQ(old.count(), before + 5);
  EXPECT_LE(old.parent.capacity(), old.count());  // room reserved exactly, no doubling
  EXPECT_EQ(find_path(old, "/d/a/new/deep.txt", false).has_value(), true);

  // Nothing left to do a second time.
  EXPECT_TRUE(diff_stores(old, now).empty());
}

// An addition that a file event put in between the comparison and the write is not doubled,
// and one whose folder went meanwhile is passed over.
TEST(CompareStores, AdditionsMadeMeanwhileAreNotDoubled) {
  NameStore old = store_of({{"a", true, 0, 1}, {"b", true, 0, 1}});
  const NameStore now =
      store_of({{"a", true, 0, 1}, {"a/x.txt", false, 1, 1}, {"b", true, 0, 1}, {"b/y.txt", false, 1, 1}});
  const StoreDiff diff = diff_stores(old, now);
  ASSERT_EQ(diff.added.size(), 2u);
  insert_entry(old, *find_path(old, "/d/a", false), "x.txt", {.size = 1, .mtime = 1, .ctime = 1}, false);
  mark_subtree_removed(old, "/d/b");
  const StoreChanges c = apply_store_diff(old, now, diff, false);
  EXPECT_EQ(c.added, 0u);
  EXPECT_EQ(rows_of(old), (std::set<Row>{{"a", true, 0, 1}, {"a/x.txt", false, 1, 1}}));
}

}  // namespace
}  // namespace sorvik::names
