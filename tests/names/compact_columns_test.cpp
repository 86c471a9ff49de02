// The compact store layout: rare large sizes and long names kept beside narrow columns through
// appends, edits, folding and store files; and the folding shortcut for caseless scripts,
// which must agree with the full folding for every character it takes.
#include <gtest/gtest.h>

#include "names/finish.h"
#include "names/store.h"
#include "names/store_file.h"
#include "support/testing.h"
#include "text/text.h"

namespace sorvik::names {
namespace {

TEST(CompactColumns, WideValuesSurviveEditsAndFiles) {
  NameStore s("/mnt/d/", 0);
  const std::string long_upper(300, 'A');  // name and folded name both past one byte of length
  const std::string exactly_255(255, 'b');
  const auto big = append_entry(s, {.name = "big.iso", .size = 5'000'000'000});
  const auto edge = append_entry(s, {.name = "edge.bin", .size = 0xFFFFFFFF});
  const auto small = append_entry(s, {.name = "small", .size = 7});
  const auto longn = append_entry(s, {.name = long_upper + ".TXT", .size = 1});
  const auto len255 = append_entry(s, {.name = exactly_255, .size = 2});
  build_tree_links(s);
  EXPECT_EQ(s.size[big], 5'000'000'000u);
  EXPECT_EQ(s.size[edge], 0xFFFFFFFFu);
  EXPECT_EQ(s.size[small], 7u);
  EXPECT_EQ(s.name_len[longn], 304u);
  EXPECT_EQ(s.folded_name(longn), std::string(300, 'a'));
  EXPECT_EQ(entry_name(s, len255), exactly_255);

  // Edits move values between the narrow column and its side table.
  s.size[small] = 6'000'000'000;
  s.size[big] = 3;
  EXPECT_EQ(s.size[small], 6'000'000'000u);
  EXPECT_EQ(s.size[big], 3u);
  set_entry_name(s, len255, "short");
  set_entry_name(s, small, std::string(400, 'C'));
  EXPECT_EQ(entry_name(s, len255), "short");
  EXPECT_EQ(s.folded_name(small), std::string(400, 'c'));

  // The folding pass (which packs the folded bytes anew) gives the same folded names; a store
  // file gives every value back.
  NameStore refolded = s;
  build_folded_names(refolded);
  EXPECT_TRUE(refolded.fold_len == s.fold_len);
  for (std::uint32_t i = 0; i < s.count(); ++i) EXPECT_EQ(refolded.folded_name(i), s.folded_name(i)) << i;
  sorvik::testing::TempDir dir;
  ASSERT_TRUE(write_name_store(s, dir / "1.names", ""));
  auto back = read_name_store_file(dir / "1.names");
  ASSERT_TRUE(back) << back.error().text();
  for (std::uint32_t i = 0; i < s.count(); ++i) {
    EXPECT_EQ(back->store.size[i], s.size[i]) << i;
    EXPECT_EQ(entry_name(back->store, i), entry_name(s, i)) << i;
    EXPECT_EQ(back->store.folded_name(i), s.folded_name(i)) << i;
  }
}

std::string utf8(char32_t c) {
  std::string out;
  out += static_cast<char>(0xE0 | (c >> 12));
  out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (c & 0x3F));
  return out;
}

TEST(CompactColumns, CaselessScriptsFoldLikeFullFolding) {
  // Every character of the blocks the shortcut takes, between ASCII capitals and next to a
  // neighbour of the same block; and characters just outside, which take the full folding.
  const std::pair<char32_t, char32_t> ranges[] = {
      {0xAC00, 0xD7A3}, {0x3131, 0x318E}, {0x3041, 0x3096}, {0x30A1, 0x30FA}, {0x4E00, 0x9FFF},
      {0x3099, 0x309C}, {0xD7B0, 0xD7B5}, {0xF900, 0xF905}, {0xFF21, 0xFF25},
  };
  std::string folded;
  std::size_t checked = 0;
  for (const auto& [first, last] : ranges) {
    for (char32_t c = first; c <= last; ++c) {
      const std::string source = "X" + utf8(c) + "a" + utf8(c) + utf8(c == last ? first : c + 1);
      const FoldKind kind = fold_name_source(source, folded);
      const std::string expected = text::fold_text(source);
      const std::string got = kind == FoldKind::Same ? source : folded;
      ASSERT_EQ(got, expected) << std::hex << static_cast<std::uint32_t>(c);
      ++checked;
    }
  }
  EXPECT_GT(checked, 32000u);
  // A syllable followed by a trailing jamo composes under NFC: not taken by the shortcut.
  const std::string composing = "\xEA\xB0\x80\xE1\x86\xA8";  // U+AC00 U+11A8
  const FoldKind kind = fold_name_source(composing, folded);
  EXPECT_EQ(kind == FoldKind::Same ? composing : folded, text::fold_text(composing));
}

}  // namespace
}  // namespace sorvik::names
