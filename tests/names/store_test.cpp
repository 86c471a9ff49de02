// The name store: appending and folding, path look-up, tombstones, insertion, iteration,
// and the finishing passes (folding chunks, child-list order, path order, exclusions).
#include <gtest/gtest.h>

#include "names/finish.h"
#include "names/store.h"
#include "support/store_fixture.h"

namespace sorvik::names {
namespace {

using testing::make_store;

TEST(NameStore, AppendCutsNamesAndClampsTimes) {
  NameStore s("/", 4);
  // The two ASCII bytes put the 1,024-byte limit in the middle of a character: 2 + 340 × 3 =
  // 1,022, and one more three-byte character would reach 1,025. A cut at the bare limit would
  // leave half a character behind.
  std::string long_name = "ab";
  while (long_name.size() < 70000) long_name += "\xEA\xB0\x80";  // 가
  const auto e = append_entry(s, {.name = long_name, .parent = NO_ENTRY});
  EXPECT_EQ(s.name_len[e], 1022);  // cut below 1,024 at a character boundary
  EXPECT_EQ(entry_name(s, e).size(), 1022u);

  // Times are kept as unsigned 32-bit seconds. A ctime of 0 takes the value of mtime, a negative
  // mtime becomes 0, and 5,000,000,000 stops at 4,294,967,295 instead of wrapping around.
  const auto a = append_entry(s, {.name = "a", .mtime = 1'700'000'000, .ctime = 0});
  const auto b = append_entry(s, {.name = "b", .mtime = -5, .ctime = 7});
  const auto c = append_entry(s, {.name = "c", .mtime = 5'000'000'000, .ctime = 1});
  // The size given for a folder is dropped, so d reads back 0 rather than 123.
  const auto d = append_entry(s, {.name = "d", .size = 123, .is_dir = true});
  EXPECT_EQ(s.ctime[a], 1'700'000'000u);
  EXPECT_EQ(s.mtime[b], 0u);
  EXPECT_EQ(s.mtime[c], 4'294'967'295u);
  EXPECT_EQ(s.size[d], 0u);
}

// A file's folded name ends before its last dot, so "archive.tar.gz" keeps "archive.tar". A
// leading dot starts no extension, and a folder keeps its dots and what follows them.
TEST(NameStore, FoldsStemOfFilesAndWholeNameOfFolders) {
  struct Case {
    const char* name;
    bool dir;
    const char* folded;
    bool same;
  } cases[] = {
      {"Report.PDF", false, "report", false},  {"report.pdf", false, "report", true},
      {"Report.PDF", true, "report.pdf", false}, {"archive.tar.gz", false, "archive.tar", true},
      {".profile", false, ".profile", true},    {"notes.", false, "notes", true},
      {"..", false, "..", true},                 {"\xC3\x89t\xC3\xA9.txt", false, "\xC3\xA9t\xC3\xA9", false},
  };
  NameStore s("/", 0);
  for (const auto& c : cases) {
    const auto e = append_entry(s, {.name = c.name, .is_dir = c.dir});
    EXPECT_EQ(s.folded_name(e), c.folded) << c.name;
    // The flag says that the folded text equals the same bytes of the name itself: "report.pdf"
    // sets it, while "Report.PDF" does not because its R changes.
    EXPECT_EQ((s.flags[e] & ENTRY_FOLD_SAME) != 0, c.same) << c.name;
  }
  // The finishing pass gives the same columns as folding entry by entry.
  NameStore rebuilt = s;
  build_folded_names(rebuilt);
  EXPECT_EQ(rebuilt.fold_off, s.fold_off);
  EXPECT_EQ(rebuilt.fold_len, s.fold_len);
  EXPECT_EQ(rebuilt.folded, s.folded);
  EXPECT_EQ(rebuilt.flags, s.flags);
}

TEST(NameStore, FindPathRules) {
  // The literal for the decomposed name is split before "2" because a hex escape takes in every
  // hex digit that follows it; joined up, \x81 and 2 would be read as one escape.
  auto s = make_store({{"Users/Public/x.txt"}, {"Users/Readme"}, {"Users/README"},
                       {"caf\xC3\xA9/"}, {"cafe\xCC\x81" "2/"}, {"a/"}});
  // The root has no entry of its own, so looking it up finds nothing, with or without its final
  // separator.
  EXPECT_FALSE(find_path(s, "/mnt/d/", false));
  EXPECT_FALSE(find_path(s, "/mnt/d", false));
  EXPECT_FALSE(find_path(s, "/other/Users", false));
  // Doubled and trailing separators are skipped, so this spelling reaches the same entry as the
  // plain path.
  const auto pub = find_path(s, "/mnt/d/Users//Public/", false);
  ASSERT_TRUE(pub);
  EXPECT_EQ(entry_name(s, *pub), "Public");
  EXPECT_EQ(full_path(s, *find_path(s, "/mnt/d/Users/Public/x.txt", false)), "/mnt/d/Users/Public/x.txt");
  // Letter case counts, in the root and in every name: each of two names that differ only in
  // case finds itself, and a spelling that names no entry finds none.
  EXPECT_EQ(entry_name(s, *find_path(s, "/mnt/d/Users/README", false)), "README");
  EXPECT_EQ(entry_name(s, *find_path(s, "/mnt/d/Users/Readme", false)), "Readme");
  for (const char* other : {"/MNT/D/Users/Public", "/mnt/d/users/Public", "/mnt/d/Users/readme",
                            "/mnt/d/Users/Public/X.txt", "/mnt/d/caf\xC3\x89"}) {
    // Passing true lets removed entries match as well, so the refusal here comes from the spelling
    // and not from an entry's state.
    EXPECT_FALSE(find_path(s, other, true)) << other;
  }
  // Composition does not matter: a decomposed name is found from its composed form.
  EXPECT_TRUE(find_path(s, "/mnt/d/caf\xC3\xA9" "2", false));
  // A removed entry is passed over for a live one of the same name.
  const auto a1 = *find_path(s, "/mnt/d/a", false);
  mark_subtree_removed(s, "/mnt/d/a");
  // NO_ENTRY as the parent places the new entry directly under the root, beside the tombstone of
  // the same name, which stays in the store.
  const auto a2 = insert_entry(s, NO_ENTRY, "a", {.is_dir = true}, false);
  EXPECT_EQ(*find_path(s, "/mnt/d/a", false), a2);
  EXPECT_EQ(*find_path(s, "/mnt/d/a", true), a2);  // the newer entry heads the list
  EXPECT_NE(a1, a2);
}

TEST(NameStore, TombstonesAndInsertions) {
  auto s = make_store({{"top/sub/deep/f.txt"}, {"top/sub/g.txt"}, {"top/h.txt"}, {"other.txt"}});
  // The count covers the folder and what lies below it: deep and f.txt make 2.
  EXPECT_EQ(mark_subtree_removed(s, "/mnt/d/top/sub/deep"), 2u);
  EXPECT_EQ(mark_subtree_removed(s, "/mnt/d/top"), 4u);  // top, sub, g.txt, h.txt: deep not entered
  EXPECT_EQ(mark_subtree_removed(s, "/mnt/d/missing"), 0u);
  EXPECT_TRUE(s.is_live(*find_path(s, "/mnt/d/other.txt", false)));

  const auto parent = *find_path(s, "/mnt/d/other.txt", false);
  // The last argument decides whether a dot name is listed: with false ".git" is not, and with
  // true ".x" further down is.
  const auto git = insert_entry(s, NO_ENTRY, ".git", {.is_dir = true}, false);
  EXPECT_FALSE(s.flags[git] & ENTRY_LISTED);
  // first_child has one slot more than there are entries, and the slot at count() heads the root's
  // list. That slot moves as the store grows, so count() has to be read after the insertion.
  EXPECT_EQ(s.first_child[s.count()], git);
  const auto child = insert_entry(s, git, "c", {.size = 5}, false);
  // An inserted entry borrows its parent's path order instead of renumbering the store, so path
  // orders are not unique after insertions.
  EXPECT_EQ(s.path_order[child], s.path_order[git]);
  EXPECT_EQ(full_path(s, child), "/mnt/d/.git/c");
  EXPECT_TRUE(insert_entry(s, NO_ENTRY, ".x", {}, true) != NO_ENTRY);
  EXPECT_TRUE(s.flags[s.count() - 1] & ENTRY_LISTED);
  (void)parent;
}

// Neither of the two folders is listed, yet ".cache" comes out and "cache" does not: the dot name
// is what lets an unlisted entry through.
TEST(NameStore, EntryIterYieldsDotNamesButNotRemoved) {
  NameStore s("/", 0);
  append_entry(s, {.name = ".cache", .is_dir = true, .listed = false});
  append_entry(s, {.name = "cache", .is_dir = true, .listed = false});
  append_entry(s, {.name = "keep.txt", .size = 3});
  append_entry(s, {.name = "gone.txt"});
  // The links have to exist before the removal below, since a path is resolved through the child
  // lists that this call builds.
  build_tree_links(s);
  mark_subtree_removed(s, "/gone.txt");
  std::vector<std::string> seen;
  auto it = entry_iter(s);
  while (auto e = it.next()) seen.push_back(e->path);
  EXPECT_EQ(seen, (std::vector<std::string>{"/.cache", "/keep.txt"}));
}

// The two entries name each other as parent, so a walk up from either one would never reach the
// root without a limit.
TEST(NameStore, BrokenParentChainsStayBounded) {
  NameStore s("/", 0);
  append_entry(s, {.name = "a", .parent = 1, .is_dir = true});
  append_entry(s, {.name = "b", .parent = 0, .is_dir = true});
  const std::string p = full_path(s, 0);
  // One byte for the root, 4,096 one-byte names and 4,095 separators between them give 8,192.
  EXPECT_EQ(p.size(), 1 + 4096 * 2 - 1);  // the root and 4,096 names
  // No entry here has NO_ENTRY as its parent, so the root's child list stays empty, and the path
  // look-up below finds nothing although "a" is in the store.
  build_tree_links(s);                     // unreachable entries keep path order 0
  EXPECT_EQ(s.path_order, (Column<std::uint32_t>{0, 0}));
  EXPECT_FALSE(find_path(s, "/a", false));
}

TEST(NameStore, SplitAndFolderCreation) {
  auto split = split_under_root("/mnt/d/", "/mnt/d/a/b//");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->parent, "/mnt/d/a");
  EXPECT_EQ(split->name, "b");
  split = split_under_root("/mnt/d/", "/mnt/d/top");
  // An entry directly under the root has no parent path. An empty outer result, as in the next
  // three checks, means that the path names nothing below this root.
  EXPECT_FALSE(split->parent);
  EXPECT_FALSE(split_under_root("/mnt/d/", "/mnt/d//"));
  EXPECT_FALSE(split_under_root("/mnt/d/", "/elsewhere/x"));
  EXPECT_FALSE(split_under_root("/mnt/d/", "/MNT/D/a"));

  auto s = make_store({{"x.txt"}});
  const auto c = folder_entry_for_path(s, std::string_view("/mnt/d/a/b/c"), false);
  ASSERT_TRUE(c);
  EXPECT_EQ(full_path(s, *c), "/mnt/d/a/b/c");
  // x.txt was there before, and the call added the missing folders a, b and c.
  EXPECT_EQ(s.count(), 4u);
  EXPECT_EQ(folder_entry_for_path(s, std::string_view("/mnt/d/a/b/c"), false), c);  // found, nothing added
  // Folders whose names differ only in case are made beside them, not taken for them.
  const auto other = folder_entry_for_path(s, std::string_view("/mnt/d/A/b/c"), false);
  ASSERT_TRUE(other);
  EXPECT_EQ(full_path(s, *other), "/mnt/d/A/b/c");
  // "A" does not match "a", so a second chain of three folders is added: 4 + 3 = 7.
  EXPECT_EQ(s.count(), 7u);
  // No path stands for the root and succeeds with NO_ENTRY, which differs from the empty result
  // for a path outside the root.
  EXPECT_EQ(folder_entry_for_path(s, std::nullopt, false), NO_ENTRY);
  EXPECT_FALSE(folder_entry_for_path(s, std::string_view("/else/a"), false));
}

TEST(NameStore, CompactKeepsLiveEntries) {
  auto s = make_store({{"a/x.txt", 5}, {"a/y.txt"}, {"b/z.txt"}});
  mark_subtree_removed(s, "/mnt/d/a");
  // The entry is a tombstone by now, so the look-up has to accept removed entries.
  const auto y = *find_path(s, "/mnt/d/a/y.txt", true);
  s.flags[y] &= static_cast<std::uint8_t>(~ENTRY_REMOVED);  // live under a removed folder: dropped too
  const NameStore c = compact_store(s);
  // Five entries went in: a, x.txt, y.txt, b and z.txt. The folder b and its file are what
  // remains.
  ASSERT_EQ(c.count(), 2u);
  EXPECT_TRUE(find_path(c, "/mnt/d/b/z.txt", false));
  EXPECT_FALSE(find_path(c, "/mnt/d/a", true));
}

TEST(Finishing, FoldChunksContinueOffsets) {
  NameStore s("/", 65537);
  // The 32,769 even entries fold to new text of three bytes. The odd ones are already in folded
  // form and add nothing to the folded column.
  for (int i = 0; i < 65537; ++i) append_entry(s, {.name = i % 2 ? "abc" : "ABC"});
  NameStore f = s;
  build_folded_names(f);
  EXPECT_EQ(f.folded.size(), 3u * 32769);
  // Below index 65,536 there are 32,768 even entries, so the last "ABC" starts at 98,304.
  EXPECT_EQ(f.fold_off[65536], 3u * 32768);  // the second chunk continues after the first
  EXPECT_EQ(f.fold_off, s.fold_off);
  NameStore empty("/", 0);
  build_folded_names(empty);
  build_tree_links(empty);
  // Even an empty store has the root's slot.
  EXPECT_EQ(empty.first_child, Column<std::uint32_t>{NO_ENTRY});
  EXPECT_TRUE(empty.folded.empty() && empty.next_sibling.empty() && empty.path_order.empty());
}

// Pass an entry's index for its children, or count() for those of the root. Tombstones are
// included.
std::vector<std::string> children(const NameStore& s, std::uint32_t slot) {
  std::vector<std::string> out;
  for (auto e = s.first_child[slot]; e != NO_ENTRY; e = s.next_sibling[e]) out.emplace_back(entry_name(s, e));
  return out;
}

TEST(Finishing, ChildListsInByteOrderAndPathOrder) {
  auto s = make_store({{"b"}, {"\xED\x95\x9C"}, {"abc"}, {"a"}, {"B"}, {"ab"}});
  // Bytes decide the order: "B" (0x42) comes before "a" (0x61), a prefix before the longer name,
  // and the Korean name last since it starts with 0xED.
  EXPECT_EQ(children(s, s.count()), (std::vector<std::string>{"B", "a", "ab", "abc", "b", "\xED\x95\x9C"}));
  auto t = make_store({{"b/"}, {"a/x"}});
  const auto a = *find_path(t, "/mnt/d/a", false), x = *find_path(t, "/mnt/d/a/x", false),
             b = *find_path(t, "/mnt/d/b", false);
  // Path order numbers a folder, then its contents, then its next sibling. So a is 0, x is 1 and b
  // is 2, although b was given first.
  EXPECT_EQ(t.path_order[a], 0u);
  EXPECT_EQ(t.path_order[x], 1u);
  EXPECT_EQ(t.path_order[b], 2u);
  mark_subtree_removed(t, "/mnt/d/a/x");
  build_tree_links(t);  // tombstones stay linked and numbered
  EXPECT_EQ(t.path_order[x], 1u);
  EXPECT_EQ(children(t, a), std::vector<std::string>{"x"});
}

TEST(Finishing, ExcludesTestEachEntryOnce) {
  auto s = make_store({{"keep/a.txt"}, {"skip/b/c.txt"}, {"skip/d.txt"}, {".hidden"}});
  std::vector<std::string> asked;
  apply_excludes(s, [&](std::string_view p) {
    asked.emplace_back(p);
    return p == "/mnt/d/skip" || p == "/mnt/d/.hidden";
  });
  // The callback is asked about an excluded folder once and about nothing beneath it; the entries
  // below lose their listed flag along with the folder.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "/mnt/d/skip"), 1);
  for (const auto& p : asked) EXPECT_FALSE(p.starts_with("/mnt/d/skip/")) << p;
  for (const char* p : {"/mnt/d/skip", "/mnt/d/skip/b", "/mnt/d/skip/b/c.txt", "/mnt/d/skip/d.txt", "/mnt/d/.hidden"}) {
    EXPECT_FALSE(s.flags[*find_path(s, p, false)] & ENTRY_LISTED) << p;
  }
  EXPECT_TRUE(s.is_live(*find_path(s, "/mnt/d/keep/a.txt", false)));
}

// Columns of 2 MiB and more are mapped on their own at a 2 MiB boundary; growing, copying and
// shrinking keep every value.
TEST(Store, BigColumnsSitOnHugePageBoundariesAndKeepTheirValues) {
  Column<std::uint32_t> small(1000, 7);
  // 600,000 values of four bytes take 2,400,000 bytes, just over the 2 MiB threshold of 2,097,152.
  // The small column, at 4,000 bytes, stays far below it.
  Column<std::uint32_t> big(600000, 9);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(big.data()) % kHugePage, 0u);
  // The column grows to 6.4 million bytes and has to move on the way, so the alignment is checked
  // again afterwards.
  for (std::uint32_t i = 0; i < 1'000'000; ++i) big.push_back(i);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(big.data()) % kHugePage, 0u);
  ByteText text(3u << 20, 'x');
  text += "end";
  const Column<std::uint32_t> copy = big;
  // Ten values take 40 bytes, which brings the column back under the threshold. The copy made
  // before must not notice.
  big.resize(10);
  big.shrink_to_fit();
  EXPECT_EQ(big, Column<std::uint32_t>(10, 9));
  EXPECT_EQ(copy.size(), 1'600'000u);
  EXPECT_EQ(copy[599'999], 9u);
  // The pushed values start at index 600,000 and count up from 0, so the offset past that index is
  // the value expected.
  EXPECT_EQ(copy[600'000 + 765'432], 765'432u);
  EXPECT_EQ(small, Column<std::uint32_t>(1000, 7));
  EXPECT_TRUE(text.ends_with("xend"));
  EXPECT_EQ(text.size(), (3u << 20) + 3);
}

}  // namespace
}  // namespace sorvik::names
