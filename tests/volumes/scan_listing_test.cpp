// Reading a scan listing: positions, entry lines, and every defect that rejects the whole
// listing; and a written listing read back through a descriptor.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "support/testing.h"
#include "volumes/scan_listing.h"

namespace sorvik::volumes {
namespace {

TEST(ScanListingReader, AcceptedForms) {
  const auto l = parse_scan_listing("12 -34\r\nd\t1\t2\t/m/a\r\n+5\t-1\t0\t/m/a/with\ttab\n0\t0\t0\t\n.");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->position, (JournalPosition{12, -34}));
  EXPECT_EQ(l->entries, (std::vector<ScanEntry>{{"/m/a", 0, 1, 2, true}, {"/m/a/with\ttab", 5, -1, 0, false},
                                                 {"", 0, 0, 0, false}}));
  // No position: "-", or a second number that does not parse; the entries are still read.
  for (const char* head : {"-", "12 x", "12", "+ 3", "18446744073709551616 1"}) {
    const auto p = parse_scan_listing(std::string(head) + "\n1\t2\t3\t/m/f\n.\n");
    ASSERT_TRUE(p) << head;
    EXPECT_FALSE(p->position) << head;
    EXPECT_EQ(p->entries.size(), 1u);
  }
  const auto empty = parse_scan_listing("-\n.\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty());
}

TEST(ScanListingReader, EveryDefectRejectsTheWholeListing) {
  for (const char* text : {
           ".\n",                       // the end line taken as the position line, then the input ends
           "",                          //
           "-\n1\t2\t3\t/m/f\n",         // no end line
           "-\n-1\t2\t3\t/m/f\n.\n",      // a negative size
           "-\nD\t2\t3\t/m/f\n.\n",       // "D" is no folder mark
           "-\n\t2\t3\t/m/f\n.\n",        // an empty size
           "-\n1\t2\t/m/f\n.\n",          // a missing field
           "-\n1\tx\t3\t/m/f\n.\n",       // a time that does not parse
           "-\n1\t+-2\t3\t/m/f\n.\n",     // two signs
           "-\n1\t2\t3\t/m/\xff\n.\n",    // not UTF-8
       }) {
    EXPECT_FALSE(parse_scan_listing(std::string_view(text))) << text;
  }
}

TEST(ScanListingReader, WrittenListingReadsBackThroughADescriptor) {
  sorvik::testing::TempDir dir;
  const auto path = dir / "listing.tsv";
  std::vector<ScanEntry> entries;
  for (int i = 0; i < 3000; ++i) entries.push_back({"/m/dir/파일-" + std::to_string(i), std::uint64_t(i), i, -i, i % 7 == 0});
  entries[3].size = 0;  // folders carry no size
  entries[3].is_dir = true;
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(write_scan_listing(out, JournalPosition{7, 9}, entries));
  ::close(out);
  for (auto& e : entries) {
    if (e.is_dir) e.size = 0;
  }
  const int in = ::open(path.c_str(), O_RDONLY);
  FdLineReader reader(in);
  const auto l = parse_scan_listing(reader.source());
  ::close(in);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->position, (JournalPosition{7, 9}));
  EXPECT_EQ(l->entries, entries);
}

}  // namespace
}  // namespace sorvik::volumes
